import { describe, expect, it } from 'vitest';
import {
  actualZoom,
  browserShows,
  clampPan,
  classifyStroke,
  fitSize,
  isDoubleTap,
  larger,
  panBy,
  renditionFor,
  toggledZoom,
  wholeFrom,
  zoomAround,
  zoomLimits,
  type RenditionNeed,
} from './viewer';

const laptop = { width: 1280, height: 800 };
const phone = { width: 390, height: 844 };

describe('renditionFor', () => {
  const base: RenditionNeed = { screen: laptop, devicePixelRatio: 1, zoom: 1, resizes: true, shows: true };
  it.each<[string, Partial<RenditionNeed>, string]>([
    ['a small screen at fit', { screen: { width: 1024, height: 768 } }, 'big'],
    ['exactly the big box', { screen: { width: 1080, height: 600 } }, 'big'],
    ['a laptop screen', {}, 'large'],
    ['a phone at 3 device pixels', { screen: phone, devicePixelRatio: 3 }, 'large'],
    ['a phone at 1 device pixel', { screen: phone, devicePixelRatio: 1 }, 'big'],
    ['a 4k screen', { screen: { width: 3840, height: 2160 } }, 'raw'],
    ['zoomed past the large box', { zoom: 2.1 }, 'raw'],
    ['zoomed just within it', { zoom: 2 }, 'large'],
    ['a format the browser cannot show, zoomed', { zoom: 6, shows: false }, 'large'],
    ['no server previews', { resizes: false, screen: { width: 300, height: 300 } }, 'raw'],
    ['an original no larger than the big box', { zoom: 8, originalLongSide: 900 }, 'big'],
    ['an original no larger than the large box', { zoom: 8, originalLongSide: 2000 }, 'large'],
    ['an original larger than both', { zoom: 8, originalLongSide: 5120 }, 'raw'],
  ])('%s', (_name, over, want) => expect(renditionFor({ ...base, ...over })).toBe(want));
});

describe('wholeFrom', () => {
  it.each<[Parameters<typeof wholeFrom>[0], number, number, number | undefined]>([
    ['big', 1080, 608, undefined],
    ['big', 640, 480, 640],
    ['large', 2560, 1440, undefined],
    ['large', 1200, 2000, 2000],
    ['raw', 5120, 2880, 5120],
  ])('%s at %ix%i', (r, w, h, want) => expect(wholeFrom(r, { width: w, height: h })).toBe(want));
});

describe('larger', () => {
  it.each([
    ['big', 'large', 'large'],
    ['raw', 'big', 'raw'],
    ['large', 'large', 'large'],
  ] as const)('%s, %s', (a, b, want) => expect(larger(a, b)).toBe(want));
});

describe('browserShows', () => {
  it.each<[string, boolean, boolean]>([
    ['a.JPG', true, true],
    ['photo.jpeg', true, true],
    ['x.webp', true, true],
    ['x.avif', true, true],
    ['x.avif', false, false],
    ['IMG_1.HEIC', true, false],
    ['scan.tiff', true, false],
    ['scan.tif', true, false],
    ['raw.cr2', true, false],
    ['noext', true, false],
  ])('%s (avif %s)', (name, avif, want) => expect(browserShows(name, avif)).toBe(want));
});

describe('fit and zoom range', () => {
  it.each<[string, [number, number], [number, number], [number, number], number]>([
    ['a large photo on a laptop', [5120, 2880], [1280, 720], [1280, 720], 4],
    ['a tall photo', [1000, 4000], [1000, 1000], [250, 1000], 4],
    ['a small image is not enlarged', [200, 100], [1000, 1000], [200, 100], 1],
  ])('%s', (_n, [w, h], [sw, sh], [fw, fh], zoom100) => {
    const fit = fitSize({ width: w, height: h }, { width: sw, height: sh });
    expect(fit).toEqual({ width: fw, height: fh });
    expect(actualZoom({ width: w, height: h }, { width: sw, height: sh })).toBe(zoom100);
  });

  it('enlarges a reduced rendition to the stage', () => {
    expect(fitSize({ width: 1080, height: 608 }, { width: 2160, height: 2000 }, true)).toEqual({ width: 2160, height: 1216 });
  });

  it('allows four times the original, and at least four times fit', () => {
    expect(zoomLimits({ width: 5120, height: 2880 }, { width: 1280, height: 720 })).toEqual({ min: 1, max: 16 });
    expect(zoomLimits({ width: 200, height: 100 }, { width: 1000, height: 1000 })).toEqual({ min: 1, max: 4 });
  });
});

describe('clampPan', () => {
  const stage = { width: 1000, height: 800 };
  const fit = { width: 1000, height: 500 };
  it.each<[string, [number, number, number], [number, number]]>([
    ['at fit nothing moves', [1, 300, 200], [0, 0]],
    ['twice: 500 to each side, height still inside', [2, 300, 200], [300, 100]],
    ['twice: clamped at the edge', [2, 900, -900], [500, -100]],
    ['four times', [4, -5000, 5000], [-1500, 600]],
  ])('%s', (_n, [zoom, x, y], [wx, wy]) => {
    const got = clampPan({ zoom, x, y }, fit, stage);
    expect(got.x).toBe(wx);
    expect(got.y).toBe(wy);
  });
});

describe('zoomAround', () => {
  const stage = { width: 1000, height: 1000 };
  const fit = { width: 1000, height: 1000 };
  const limits = { min: 1, max: 8 };
  it.each<[string, [number, number, number], number, [number, number], [number, number, number]]>([
    ['at the centre nothing moves', [1, 0, 0], 2, [0, 0], [2, 0, 0]],
    ['the corner under the pointer stays', [1, 0, 0], 2, [250, 250], [2, -250, -250]],
    ['back to fit recentres', [2, -250, -250], 1, [100, 100], [1, 0, 0]],
    ['beyond the maximum stops there', [4, 0, 0], 100, [0, 0], [8, 0, 0]],
    ['below fit stops at fit', [1, 0, 0], 0.1, [300, 0], [1, 0, 0]],
  ])('%s', (_n, [z, x, y], to, [px, py], [wz, wx, wy]) => {
    const got = zoomAround({ zoom: z, x, y }, to, { x: px, y: py }, fit, stage, limits);
    expect(got).toEqual({ zoom: wz, x: wx, y: wy });
  });

  it('keeps the image point under the pointer', () => {
    const at = { x: 120, y: -80 };
    const before = { zoom: 2, x: 50, y: 30 };
    const after = zoomAround(before, 3, at, fit, stage, limits);
    // The image point under `at`, in fit coordinates, is the same before and after.
    expect((at.x - after.x) / after.zoom).toBeCloseTo((at.x - before.x) / before.zoom);
    expect((at.y - after.y) / after.zoom).toBeCloseTo((at.y - before.y) / before.zoom);
  });

  it('pans within bounds', () => {
    expect(panBy({ zoom: 2, x: 0, y: 0 }, { x: 10_000, y: -20 }, fit, stage)).toEqual({ zoom: 2, x: 500, y: -20 });
  });
});

describe('toggledZoom', () => {
  const stage = { width: 1280, height: 720 };
  it.each<[string, [number, number], number, number]>([
    ['fit to the original pixels', [5120, 2880], 1, 4],
    ['a small image doubles', [200, 100], 1, 2],
    ['zoomed goes back to fit', [5120, 2880], 3, 1],
  ])('%s', (_n, [w, h], zoom, want) => expect(toggledZoom({ zoom, x: 0, y: 0 }, { width: w, height: h }, stage)).toBe(want));
});

describe('classifyStroke', () => {
  it.each<[string, number, number, number, string]>([
    ['a quick left swipe', -120, 10, 200, 'next'],
    ['a quick right swipe', 90, -20, 300, 'previous'],
    ['too short', -40, 0, 100, 'none'],
    ['mostly vertical', -80, 70, 200, 'none'],
    ['too slow', -200, 0, 1500, 'none'],
    ['a tap', 3, -4, 90, 'tap'],
  ])('%s', (_n, dx, dy, ms, want) => expect(classifyStroke({ dx, dy, ms })).toBe(want));
});

describe('isDoubleTap', () => {
  const first = { x: 100, y: 100, at: 1000 };
  it.each<[string, { x: number; y: number; at: number } | null, boolean]>([
    ['no tap before', null, false],
    ['close in time and place', { x: 110, y: 95, at: 1200 }, true],
    ['too late', { x: 100, y: 100, at: 1400 }, false],
    ['too far', { x: 160, y: 100, at: 1100 }, false],
  ])('%s', (_n, second, want) => expect(second ? isDoubleTap(first, second) : isDoubleTap(null, first)).toBe(want));
});
