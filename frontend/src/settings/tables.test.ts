// The marketplace presets and the background kinds are one table in each language. The back end's test writes its
// tables to tests/fixtures/tables/tables.json; the page's tables must say the same. A change on one side alone fails
// here or there: change both, then write the file again with BRISQUEL_UPDATE_FIXTURES=1 (ctest -R SharedTables).
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { BACKGROUND_KINDS, PRESETS } from "./tables";
import { addPreset, chooseBackgroundKind } from "./rules";
import { applyAmazonFill, buildEditConfig } from "./config";
import { frameNotices } from "../canvas/draw";

const FILE = resolve(__dirname, "../../../tests/fixtures/tables/tables.json");

describe("shared tables", () => {
  const backEnd = JSON.parse(readFileSync(FILE, "utf8")) as { presets: unknown; backgroundKinds: unknown };

  it("say what the back end's tables say", () => {
    expect({ presets: PRESETS, backgroundKinds: BACKGROUND_KINDS }).toEqual(backEnd);
  });

  it("drive the rules: JPEG-only presets, fixed fill, shadows, notices", () => {
    const base = buildEditConfig("birefnet-lite", null);
    const png = { ...base, exportFormat: "png" as const };
    for (const p of PRESETS) {
      expect(addPreset(png, p.id).exportFormat, p.id).toBe(p.jpegOnly ? "jpeg" : undefined);
      const filled = applyAmazonFill({ ...base, cropPresets: [p.id], productFillPercent: 40 });
      expect(filled.productFillPercent, p.id).toBe(p.fixedFillPercent ?? 40);
      const notices = frameNotices({ cropPresets: [p.id], exportFormat: "png" }, false);
      expect(notices, p.id).toEqual([p.notice, p.pngNotice].filter((n) => n !== null));
    }
    for (const k of BACKGROUND_KINDS) {
      const shadow = chooseBackgroundKind(base, k.id).shadow;
      expect(shadow?.enabled, k.id).toBe(k.takesShadow);
    }
  });
});
