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
    if (e.status === 0) return t('networkError');
    // A refusal that says why (a cap reached, a link that leads out) says more than the status.
    const reason = refusalReason(e);
    if (e.status === 403) return reason ? t('refusedBecause', { reason }) : t('forbidden');
    return t('serverError', { status: reason ? `${e.status}: ${reason}` : `${e.status}` });
  }
  return String(e);
}

/**
 * Why the server refused, when it said: its plain answers read "400 Bad Request" alone, or
 * with the reason after a colon ("400 Bad Request: rule 0: invalid expression ...").
 */
export function refusalReason(e: ApiError): string {
  const text = e.message.trim();
  const plain = /^(\d{3})( [^:]*)?(: ?(.*))?$/s.exec(text);
  if (!plain) return text;
  return plain[1] === String(e.status) ? (plain[4] ?? '').trim() : text;
}
