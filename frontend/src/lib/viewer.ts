// The image viewer's decisions, apart from the page: which rendition a screen
// needs, how zoom and pan move around a point and stay in bounds, and what a
// touch or pointer gesture meant.
//
// Geometry: the stage is the viewer's area; the image is laid out at its "fit"
// size (the whole image inside the stage) and shown with
// `translate(x, y) scale(zoom)` about its centre, which sits at the stage's
// centre. Zoom 1 is fit; points are relative to the stage's centre.

export interface Size {
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

export interface View {
  zoom: number;
  x: number;
  y: number;
}

export const fitView: View = { zoom: 1, x: 0, y: 0 };

/** An image the viewer shows: enough of a listing's entry to name its addresses. */
export interface ViewedImage {
  name: string;
  path: string;
  modified: string;
}

/** Where the viewer finds an image's renditions: the signed-in API, or a share link's routes. */
export interface ImageSource {
  preview(size: 'big' | 'large', image: ViewedImage): string;
  /** The original, inline. */
  original(image: ViewedImage): string;
  /** The download, or null where it is not offered. */
  download(image: ViewedImage): string | null;
}

/** The preview sizes the server makes, by the box their long side fits in. */
export const renditionBox = { big: 1080, large: 2560 } as const;

export type Rendition = 'big' | 'large' | 'raw';

const rank: Record<Rendition, number> = { big: 0, large: 1, raw: 2 };

/** The larger of two renditions. */
export function larger(a: Rendition, b: Rendition): Rendition {
  return rank[a] >= rank[b] ? a : b;
}

// Formats every current browser shows in an <img>. Others (HEIC, TIFF, camera
// raw files, ...) are only ever seen through the server's preview.
const shownExtensions = new Set(['jpg', 'jpeg', 'jpe', 'jfif', 'pjpeg', 'png', 'apng', 'gif', 'webp', 'bmp', 'ico', 'svg', 'avif']);

/** Whether the browser can show the file `name` itself; `avif` says whether it shows AVIF. */
export function browserShows(name: string, avif = true): boolean {
  const dot = name.lastIndexOf('.');
  const ext = dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
  if (ext === 'avif') return avif;
  return shownExtensions.has(ext);
}

// One black pixel as AVIF: whether it decodes tells whether this browser shows AVIF.
const avifPixel =
  'data:image/avif;base64,AAAAHGZ0eXBhdmlmAAAAAGF2aWZtaWYxbWlhZgAAAOptZXRhAAAAAAAAACFoZGxyAAAAAAAAAABwaWN0AAAAAAAAAAAAAAAAAAAAAA5waXRtAAAAAAABAAAAImlsb2MAAAAAREAAAQABAAAAAAEOAAEAAAAAAAAAGAAAACNpaW5mAAAAAAABAAAAFWluZmUCAAAAAAEAAGF2MDEAAAAAamlwcnAAAABLaXBjbwAAABNjb2xybmNseAACAAIABoAAAAAMYXYxQ4EADAAAAAAUaXNwZQAAAAAAAAABAAAAAQAAABBwaXhpAAAAAAMICAgAAAAXaXBtYQAAAAAAAAABAAEEgYIDhAAAACBtZGF0EgAKCBgABggQEDQgMgoYAAAAQAX172To';

let avifCheck: Promise<boolean> | null = null;

/** Whether this browser shows AVIF, found out once by decoding a pixel. */
export function browserShowsAvif(): Promise<boolean> {
  avifCheck ??= new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img.naturalWidth === 1);
    img.onerror = () => resolve(false);
    img.src = avifPixel;
  });
  return avifCheck;
}

export interface RenditionNeed {
  /** The window's CSS size. */
  screen: Size;
  devicePixelRatio: number;
  zoom: number;
  /** Whether the server resizes previews at all. */
  resizes: boolean;
  /** Whether the browser can show the original. */
  shows: boolean;
  /**
   * The long side, in pixels, of the image once any rendition has loaded,
   * when that rendition is smaller than its box: the original is that small,
   * so nothing larger exists.
   */
  originalLongSide?: number;
}

/**
 * The rendition that holds as many pixels as the screen shows at this zoom:
 * the big preview up to 1080 device pixels on the long side, the large one up
 * to 2560, the original beyond, when the browser can show it.
 */
export function renditionFor(n: RenditionNeed): Rendition {
  if (!n.resizes) return 'raw';
  const need = Math.max(n.screen.width, n.screen.height) * n.devicePixelRatio * n.zoom;
  const whole = n.originalLongSide;
  if (need <= renditionBox.big || (whole !== undefined && whole <= renditionBox.big)) return 'big';
  if (need <= renditionBox.large || !n.shows || (whole !== undefined && whole <= renditionBox.large)) return 'large';
  return 'raw';
}

/** The long side of the original, known from a loaded rendition smaller than its box. */
export function wholeFrom(rendition: Rendition, natural: Size): number | undefined {
  const long = Math.max(natural.width, natural.height);
  if (rendition === 'raw') return long;
  return long < renditionBox[rendition] ? long : undefined;
}

/**
 * The size at which an image of `natural` size fits `stage`; enlarged only
 * when `enlarge` is set (a reduced rendition of an original of unknown size).
 */
export function fitSize(natural: Size, stage: Size, enlarge = false): Size {
  if (natural.width <= 0 || natural.height <= 0) return { width: 0, height: 0 };
  const s = Math.min(enlarge ? Infinity : 1, stage.width / natural.width, stage.height / natural.height);
  return { width: natural.width * s, height: natural.height * s };
}

/**
 * The zoom at which one pixel of the original is one CSS pixel: how far the
 * fit size is below the original. 1 when the original fits the stage.
 */
export function actualZoom(original: Size, stage: Size): number {
  const fit = fitSize(original, stage);
  return fit.width > 0 ? original.width / fit.width : 1;
}

/** The zoom range: from fit to four times the original's pixels, and at least 4. */
export function zoomLimits(original: Size, stage: Size): { min: number; max: number } {
  return { min: 1, max: Math.max(4, actualZoom(original, stage) * 4) };
}

export function clampZoom(zoom: number, limits: { min: number; max: number }): number {
  if (!Number.isFinite(zoom)) return limits.min;
  return Math.min(limits.max, Math.max(limits.min, zoom));
}

/**
 * Keeps the image over the stage: an image wider (taller) than the stage may
 * move until its edge meets the stage's edge; a narrower one stays centred.
 */
export function clampPan(view: View, fit: Size, stage: Size): View {
  const limitX = Math.max(0, (fit.width * view.zoom - stage.width) / 2);
  const limitY = Math.max(0, (fit.height * view.zoom - stage.height) / 2);
  const clamp = (v: number, l: number) => (l === 0 ? 0 : Math.min(l, Math.max(-l, v)));
  return { zoom: view.zoom, x: clamp(view.x, limitX), y: clamp(view.y, limitY) };
}

/**
 * The view at `zoom` (clamped) that keeps the image's point under `at`
 * (relative to the stage's centre) where it is, within the pan bounds.
 */
export function zoomAround(view: View, zoom: number, at: Point, fit: Size, stage: Size, limits: { min: number; max: number }): View {
  const z = clampZoom(zoom, limits);
  const k = z / view.zoom;
  return clampPan({ zoom: z, x: at.x - (at.x - view.x) * k, y: at.y - (at.y - view.y) * k }, fit, stage);
}

/** The view moved by `delta` CSS pixels, within the pan bounds. */
export function panBy(view: View, delta: Point, fit: Size, stage: Size): View {
  return clampPan({ zoom: view.zoom, x: view.x + delta.x, y: view.y + delta.y }, fit, stage);
}

/** Whether the view is enlarged beyond fit (then arrows pan and swipes pan). */
export function isZoomed(view: View): boolean {
  return view.zoom > 1.001;
}

/** What a double-click or double-tap does: fit to 100 % (at least twice fit), and back. */
export function toggledZoom(view: View, original: Size, stage: Size): number {
  if (isZoomed(view)) return 1;
  return Math.max(2, actualZoom(original, stage));
}

export interface Stroke {
  /** Movement from the pointer's down to its up, in CSS pixels. */
  dx: number;
  dy: number;
  /** Milliseconds from down to up. */
  ms: number;
}

export type Gesture = 'next' | 'previous' | 'tap' | 'none';

/** Below this a stroke is a tap; beyond the swipe distance it is a swipe. */
const tapSlop = 10;
const swipeDistance = 50;
const swipeMaxMs = 1000;

/**
 * What one finished single-pointer stroke meant, when the image is not
 * zoomed (a zoomed image pans instead): a mostly horizontal quick stroke
 * moves to the next image (leftwards) or the previous one; a short one is a
 * tap.
 */
export function classifyStroke(s: Stroke): Gesture {
  const ax = Math.abs(s.dx);
  const ay = Math.abs(s.dy);
  if (ax < tapSlop && ay < tapSlop) return 'tap';
  if (ax >= swipeDistance && ax > ay * 1.5 && s.ms <= swipeMaxMs) return s.dx < 0 ? 'next' : 'previous';
  return 'none';
}

export interface Tap {
  x: number;
  y: number;
  at: number;
}

/** Whether `tap` follows `before` closely enough in time and place to make a double tap. */
export function isDoubleTap(before: Tap | null, tap: Tap): boolean {
  if (!before) return false;
  return tap.at - before.at <= 350 && Math.hypot(tap.x - before.x, tap.y - before.y) <= 30;
}

/** The distance and midpoint of two pointers, for pinching. */
export function pinchOf(a: Point, b: Point): { distance: number; centre: Point } {
  return { distance: Math.hypot(a.x - b.x, a.y - b.y), centre: { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 } };
}

/** The wheel's zoom factor for one event's delta (pixels; negative zooms in). */
export function wheelFactor(deltaY: number): number {
  return Math.exp(-Math.max(-200, Math.min(200, deltaY)) / 300);
}
