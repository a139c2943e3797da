import { describe, expect, it } from 'vitest';
import { ApiError } from './api';
import { describeError, refusalReason } from './errors';

describe('describeError', () => {
  it.each([
    ['a bare refusal', new ApiError(403, '403 Forbidden'), 'You may not see this.'],
    [
      'a refusal that says why',
      new ApiError(403, '403 Forbidden: too many share links: each user may hold 2; delete some first'),
      'Refused: too many share links: each user may hold 2; delete some first',
    ],
    ['a failure with its status alone', new ApiError(500, '500 Internal Server Error'), 'Something went wrong (500).'],
    ['a failure that says why', new ApiError(400, '400 Bad Request: rule 0: invalid expression'), 'Something went wrong (400: rule 0: invalid expression).'],
    ['no answer at all', new ApiError(0, 'Failed to fetch'), 'The server cannot be reached.'],
  ])('%s', (_, e, want) => {
    expect(describeError(e)).toBe(want);
  });

  it('prefers what the request says a status means', () => {
    expect(describeError(new ApiError(403, '403 Forbidden: x'), { 403: 'Wrong password.' })).toBe('Wrong password.');
  });
});

describe('refusalReason', () => {
  it.each([
    ['400 Bad Request', ''],
    ['400 Bad Request: a: b', 'a: b'],
    ['session expired', 'session expired'],
    // Another status than the answer's is part of the text, not its status line.
    ['404 Not Found: x', '404 Not Found: x'],
  ])('%s', (text, want) => {
    expect(refusalReason(new ApiError(400, text))).toBe(want);
  });
});
