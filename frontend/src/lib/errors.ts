// The text a failed request shows. The server answers most failures with
// their status alone, so the status picks the message.

import { ApiError } from './api';
import { t } from './i18n';

/**
 * Describes a failure: `byStatus` holds what a status means for this request
 * (a refused sign-in, a taken name); other statuses get the general texts.
 */
export function describeError(e: unknown, byStatus: Partial<Record<number, string>> = {}): string {
  if (e instanceof ApiError) {
    const own = byStatus[e.status];
    if (own !== undefined) return own;
    if (e.status === 403) return t('forbidden');
    if (e.status === 0) return t('networkError');
    return t('serverError', { status: e.status });
  }
  return String(e);
}
