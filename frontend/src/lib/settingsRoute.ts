// The client paths of the settings screens, below "<base>/settings".

export type SettingsRoute =
  | { page: 'profile' }
  | { page: 'global' }
  | { page: 'users' }
  | { page: 'user'; id: number | 'new' };

/** The screen a browser path names, or null when it is no settings path. */
export function settingsFromClientUrl(baseUrl: string, pathname: string): SettingsRoute | null {
  if (!pathname.startsWith(baseUrl)) return null;
  const rest = pathname.slice(baseUrl.length);
  if (rest !== '/settings' && !rest.startsWith('/settings/')) return null;
  const parts = rest.split('/').filter(Boolean).slice(1);
  if (parts[0] === 'global' && parts.length === 1) return { page: 'global' };
  if (parts[0] === 'users') {
    if (parts.length === 1) return { page: 'users' };
    if (parts.length === 2 && parts[1] === 'new') return { page: 'user', id: 'new' };
    if (parts.length === 2 && /^\d{1,15}$/.test(parts[1])) return { page: 'user', id: Number(parts[1]) };
  }
  // The bare prefix and anything unknown open the own profile.
  return { page: 'profile' };
}

export function settingsClientUrl(baseUrl: string, route: SettingsRoute): string {
  switch (route.page) {
    case 'user':
      return `${baseUrl}/settings/users/${route.id}`;
    default:
      return `${baseUrl}/settings/${route.page}`;
  }
}
