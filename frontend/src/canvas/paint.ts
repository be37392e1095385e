// Backgrounds the page paints itself when the back end sent no background layer.

type Rgb = readonly [number, number, number];

export interface PaintedBackground {
  bgType: string;
  customColor?: Rgb;
  gradient?: { style: string; color1: Rgb; color2: Rgb; angle: number };
}

const DEFAULT_GRADIENT = { style: "linear", color1: [240, 240, 240] as Rgb, color2: [200, 200, 200] as Rgb, angle: 0 };

const css = (c: Rgb): string => `rgb(${c[0]}, ${c[1]}, ${c[2]})`;

export function checkerSide(width: number): number {
  return Math.max(8, Math.floor(width / 40));
}

/** White with #cccccc squares where (⌊x/side⌋ + ⌊y/side⌋) is odd. */
export function paintCheckerboard(ctx: CanvasRenderingContext2D, width: number, height: number, side = checkerSide(width)): void {
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, width, height);
  ctx.fillStyle = "#cccccc";
  for (let row = 0; row * side < height; row++) {
    for (let col = (row + 1) % 2; col * side < width; col += 2) {
      ctx.fillRect(col * side, row * side, side, side);
    }
  }
}

export function paintBackground(ctx: CanvasRenderingContext2D, bg: PaintedBackground, width: number, height: number, checker = checkerSide(width)): void {
  switch (bg.bgType) {
    case "black":
      ctx.fillStyle = "#000000";
      ctx.fillRect(0, 0, width, height);
      return;
    case "custom":
      ctx.fillStyle = bg.customColor ? css(bg.customColor) : "#ffffff";
      ctx.fillRect(0, 0, width, height);
      return;
    case "gradient": {
      const g = bg.gradient ?? DEFAULT_GRADIENT;
      const cx = width / 2;
      const cy = height / 2;
      const L = Math.max(width, height);
      let grad: CanvasGradient;
      if (g.style === "radial") {
        grad = ctx.createRadialGradient(cx, cy, 0, cx, cy, L / 2);
      } else {
        const a = (g.angle * Math.PI) / 180;
        const dx = (Math.cos(a) * L) / 2;
        const dy = (Math.sin(a) * L) / 2;
        grad = ctx.createLinearGradient(cx - dx, cy - dy, cx + dx, cy + dy);
      }
      grad.addColorStop(0, css(g.color1));
      grad.addColorStop(1, css(g.color2));
      ctx.fillStyle = grad;
      ctx.fillRect(0, 0, width, height);
      return;
    }
    case "transparent":
      paintCheckerboard(ctx, width, height, checker);
      return;
    default:
      ctx.fillStyle = "#ffffff";
      ctx.fillRect(0, 0, width, height);
  }
}
