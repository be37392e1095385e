// A 6000 x 4000 product photo drawn and encoded as JPEG by the browser, for the page benchmarks.
import { writeFileSync } from "node:fs";

export async function writeBenchPhoto(page, path, { gradient = false } = {}) {
  const jpeg = await page.evaluate(async (gradient) => {
    const c = new OffscreenCanvas(6000, 4000);
    const x = c.getContext("2d");
    if (gradient) {
      const g = x.createLinearGradient(0, 0, 6000, 4000);
      g.addColorStop(0, "#d8d4cc");
      g.addColorStop(1, "#f4f1ea");
      x.fillStyle = g;
    } else {
      x.fillStyle = "#e6e2da";
    }
    x.fillRect(0, 0, 6000, 4000);
    x.fillStyle = "#2a3b5c";
    x.beginPath();
    x.ellipse(3000, 2100, 1300, 1500, 0, 0, Math.PI * 2);
    x.fill();
    for (let i = 0; i < 4000; i++) {
      x.fillStyle = `hsl(${i % 360}, 40%, ${20 + (i % 30)}%)`;
      x.fillRect(1800 + ((i * 37) % 2400), 700 + ((i * 53) % 2800), 9, 9);
    }
    const blob = await c.convertToBlob({ type: "image/jpeg", quality: 0.92 });
    const b = new Uint8Array(await blob.arrayBuffer());
    let s = "";
    for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
    return btoa(s);
  }, gradient);
  writeFileSync(path, Buffer.from(jpeg, "base64"));
}
