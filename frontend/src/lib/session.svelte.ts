// Who is signed in, and where the browser is: the state every screen shares.

import { Api, ApiError, decodeToken, type UserInfo } from './api';
import { config } from './config';
import { currentLanguage, languageLoaded, loadLanguage, setLocale, t } from './i18n';
import { clientUrl, pathFromClientUrl } from './paths';
import { settingsClientUrl, settingsFromClientUrl, type SettingsRoute } from './settingsRoute';

const tokenKey = 'dirvane.jwt';

function setCookie(token: string): void {
  // Media elements and plain links cannot send headers; the server reads the
  // token from this cookie for GET requests only.
  const path = config.BaseURL || '/';
  document.cookie = token
    ? `auth=${token}; path=${path}; SameSite=Strict`
    : `auth=; path=${path}; expires=Thu, 01 Jan 1970 00:00:00 GMT; SameSite=Strict`;
}

class Session {
  user = $state<UserInfo | null>(null);
  loginMessage = $state('');
  path = $state('/');
  ready = $state(false);
  /** The settings screen shown instead of the files, or null. */
  settings = $state<SettingsRoute | null>(null);
  /** The screen shown to a signed-in user: the files, the list of their share links, or their trash. */
  screen = $state<'files' | 'shares' | 'trash'>('files');
  /** Asked before the view changes; false keeps the current one (unsaved work). */
  leaveGuard: (() => boolean) | null = null;
  private currentUrl = '';
  /** The language the texts are in; it changes when a user's language arrives after sign-in. */
  language = $state('');
  private languageLoad: Promise<void> = Promise.resolve();

  readonly api = new Api(config.BaseURL, {
    onToken: (token) => this.adopt(token),
    onExpired: () => this.expire(),
  });

  private adopt(token: string): void {
    const claims = decodeToken(token);
    if (!claims) return;
    this.api.token = token;
    localStorage.setItem(tokenKey, token);
    setCookie(token);
    this.user = claims.user;
    const locale = claims.user.locale;
    setLocale(locale);
    if (!languageLoaded(locale)) {
      this.languageLoad = loadLanguage(locale).then(() => {
        this.language = currentLanguage();
      });
    }
  }

  /** Restores a stored token, or signs in silently where the method needs no form. */
  async start(): Promise<void> {
    await loadLanguage('');
    this.language = currentLanguage();
    this.readLocation();
    const stored = localStorage.getItem(tokenKey);
    const claims = stored ? decodeToken(stored) : null;
    if (stored && claims && claims.exp * 1000 > Date.now()) {
      this.adopt(stored);
      // Refresh the snapshot of the user: the stored one may be old.
      void this.api.renew();
    } else if (stored) {
      this.forget();
      this.loginMessage = t('sessionExpired');
    }
    if (!this.user && !config.LoginPage) {
      try {
        await this.api.login('', '');
      } catch (e) {
        this.loginMessage = e instanceof ApiError && e.status === 403 ? t('forbidden') : t('networkError');
      }
    }
    await this.languageLoad;
    this.ready = true;
  }

  private forget(): void {
    localStorage.removeItem(tokenKey);
    setCookie('');
    this.api.token = '';
    this.user = null;
  }

  expire(): void {
    if (!this.user) return;
    this.forget();
    this.loginMessage = t('sessionExpired');
  }

  logout(): void {
    this.forget();
    this.loginMessage = '';
  }

  /** Follows the browser's back and forward buttons, unless the open view objects. */
  onPopState(): void {
    if (this.leaveGuard && !this.leaveGuard()) {
      history.pushState(null, '', this.currentUrl);
      return;
    }
    this.readLocation();
  }

  readLocation(): void {
    this.currentUrl = location.pathname;
    this.settings = settingsFromClientUrl(config.BaseURL, location.pathname);
    if (this.settings) return;
    if (location.pathname === `${config.BaseURL}/shares`) {
      this.screen = 'shares';
      return;
    }
    if (location.pathname === `${config.BaseURL}/trash`) {
      this.screen = 'trash';
      return;
    }
    this.screen = 'files';
    const path = pathFromClientUrl(config.BaseURL, location.pathname);
    // Any other page path (the bare base URL, a stale bookmark) shows the root.
    if (path === null) {
      this.currentUrl = clientUrl(config.BaseURL, '/', true);
      history.replaceState(null, '', this.currentUrl);
    }
    this.path = path ?? '/';
  }

  /** Shows `path`, adding a history entry unless `replace` is set. */
  navigate(path: string, isDir = true, replace = false): void {
    if (this.leaveGuard && !this.leaveGuard()) return;
    const url = clientUrl(config.BaseURL, path, isDir);
    this.currentUrl = url;
    if (replace) history.replaceState(null, '', url);
    else if (url !== location.pathname) history.pushState(null, '', url);
    this.settings = null;
    this.path = path;
    this.screen = 'files';
  }

  /** Shows the list of the user's share links. */
  showShares(): void {
    this.showScreen('shares');
  }

  /** Shows what the user deleted into the trash. */
  showTrash(): void {
    this.showScreen('trash');
  }

  private showScreen(screen: 'shares' | 'trash'): void {
    if (this.leaveGuard && !this.leaveGuard()) return;
    this.currentUrl = `${config.BaseURL}/${screen}`;
    history.pushState(null, '', this.currentUrl);
    this.settings = null;
    this.screen = screen;
  }

  /** Shows a settings screen, adding a history entry unless `replace` is set. */
  openSettings(route: SettingsRoute, replace = false): void {
    if (this.leaveGuard && !this.leaveGuard()) return;
    const url = settingsClientUrl(config.BaseURL, route);
    this.currentUrl = url;
    if (replace) history.replaceState(null, '', url);
    else if (url !== location.pathname) history.pushState(null, '', url);
    this.settings = route;
  }
}

export const session = new Session();
