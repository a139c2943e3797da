import { config } from './config';

/** Applies the branding theme and colour; without a theme the system's choice stands. */
export function applyBranding(): void {
  const root = document.documentElement;
  if (config.Theme === 'dark' || config.Theme === 'light') root.dataset.theme = config.Theme;
  if (/^#[0-9a-fA-F]{3,8}$|^[a-zA-Z]+$|^rgb/.test(config.Color)) root.style.setProperty('--accent', config.Color);
  document.title = config.Name || 'Dirvane';
  if (config.CSS) {
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = `${config.StaticURL}/custom.css`;
    document.head.appendChild(link);
  }
}
