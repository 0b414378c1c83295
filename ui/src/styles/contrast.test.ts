import { describe, expect, it } from "vitest";
import tokensCss from "./tokens.css?raw";

// Every pair of text and background colour that the stylesheets draw, hovered and pressed states
// included, read from the tokens and held to a contrast of at least 4.5:1 in both palettes, and
// every focus ring to 3:1 against what lies around it. Disabled controls (drawn at half opacity)
// and icons are not text and are left out.

type Palette = "light" | "dark";
type Rgba = [number, number, number, number];

function parseHex(hex: string): Rgba {
  const m = /^#([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(hex.trim());
  if (!m) throw new Error(`not a colour: ${hex}`);
  const n = parseInt(m[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255, m[2] ? parseInt(m[2], 16) / 255 : 1];
}

// The token's colour in the palette: `light-dark(L, D)` or one colour for both.
function token(name: string, palette: Palette): Rgba {
  const m = new RegExp(`--${name}:\\s*([^;]+);`).exec(tokensCss);
  if (!m) throw new Error(`no token --${name}`);
  const pair = /^light-dark\(\s*([^,]+),\s*([^)]+)\)$/.exec(m[1].trim());
  return parseHex(pair ? pair[palette === "light" ? 1 : 2] : m[1]);
}

// A translucent colour laid over an opaque one.
function over([r, g, b, a]: Rgba, [br, bg, bb]: Rgba): Rgba {
  return [r * a + br * (1 - a), g * a + bg * (1 - a), b * a + bb * (1 - a), 1];
}

function luminance([r, g, b]: Rgba): number {
  const channel = (c: number) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

function contrast(a: Rgba, b: Rgba): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// [text token, background token, where]; a translucent background lies over the page's --bg.
const PAIRS: ReadonlyArray<[string, string, string]> = [
  ["text", "bg", "titles, the top bar"],
  ["text", "surface", "cards, table rows, fields, secondary buttons"],
  ["text", "sidebar", "sidebar, inspector, table head, preview counts"],
  ["text", "hover", "hovered and focused rows, hovered items and buttons"],
  ["text", "accent-soft", "the active workspace and view"],
  ["muted", "bg", "breadcrumb, view paragraphs"],
  ["muted", "surface", "captions in cards, the bottom bar, field help"],
  ["muted", "sidebar", "workspace items, labels, inspector rows, muted tags"],
  ["muted", "hover", "a row's size or version while hovered"],
  ["faint", "bg", "hints, the list count, the slash"],
  ["faint", "surface", "placeholders, a row's path, muted badges"],
  ["faint", "sidebar", "the rule note, version dates"],
  ["faint", "hover", "a hovered or focused row's path and badge"],
  ["accent", "bg", "eyebrows, the local badge, text buttons"],
  ["accent", "surface", "suggested names, previewed targets"],
  ["accent", "sidebar", "the template's save, the first-workspace button"],
  ["accent", "hover", "a hovered row's suggested name"],
  ["accent", "accent-soft", "banners, badges, tags, the current version"],
  ["accent-dark", "bg", "a hovered text button"],
  ["accent-dark", "sidebar", "a hovered text button in the rule strip"],
  ["on-accent", "accent-fill", "primary buttons"],
  ["on-accent", "accent-fill-hover", "primary buttons hovered and pressed"],
  ["bg", "accent", "selected text"],
  ["error", "error-bg", "the error banner, red badges and tags, warnings"],
  ["danger", "sidebar", "the conflict count"],
  ["danger", "surface", "the message under a preview item"],
  ["duplicate", "duplicate-bg", "the duplicate tag"],
  ["drop-accent", "drop-bg", "the drop overlay"],
];

// [ring token, background token, where]: a focus ring is held to 3:1 against what lies around it.
const RINGS: ReadonlyArray<[string, string, string]> = [
  ["accent", "bg", "buttons and fields on the page, the list toolbar"],
  ["accent", "surface", "fields and buttons in dialogs and cards, a focused preview list"],
  ["accent", "sidebar", "fields of the rule strip and the inspector"],
  ["accent", "hover", "a focused row"],
  ["accent", "accent-soft", "the notice banner"],
  ["error", "error-bg", "the error banner"],
];

type Check = [string, string, string, number];
const CHECKS: ReadonlyArray<Check> = [
  ...PAIRS.map(([fg, bg, where]): Check => [fg, bg, where, 4.5]),
  ...RINGS.map(([ring, bg, where]): Check => [ring, bg, where, 3]),
];

describe.each<Palette>(["light", "dark"])("the %s palette", (palette) => {
  it.each(CHECKS)("--%s on --%s (%s) reaches %s:1", (fg, bg, _where, minimum) => {
    const page = token("bg", palette);
    const back = over(token(bg, palette), page);
    const ratio = contrast(over(token(fg, palette), back), back);
    expect(ratio, `${ratio.toFixed(2)}:1`).toBeGreaterThanOrEqual(minimum);
  });
});
