import { describe, expect, it } from "vitest";
import { outputClashes, outputNames, processedBeside, processedInside } from "./outputRules";

describe("output folder", () => {
  it.each([
    ["/home/u/shoot/a.jpg", "/home/u/shoot/processed"],
    ["/home/u/a\\b/c.png", "/home/u/a\\b/processed"],
  ])("beside %s", (photo, want) => {
    expect(processedBeside(photo)).toBe(want);
  });
  it.each([
    ["/home/u/in", "/home/u/in/processed"],
    ["/home/u/in/", "/home/u/in/processed"],
    ["D:\\in", "D:/in/processed"],
  ])("inside %s", (folder, want) => {
    expect(processedInside(folder)).toBe(want);
  });
});

describe("output names", () => {
  it.each([
    ["no presets", {}, ["IMG_1_export.jpg"]],
    ["one preset", { cropPresets: ["etsy"] }, ["IMG_1_etsy.jpg"]],
    ["png", { cropPresets: ["etsy"], exportFormat: "png" }, ["IMG_1_etsy.png"]],
    ["several presets go to folders", { cropPresets: ["ebay", "amazon-main"], exportFormat: "webp" }, ["ebay/IMG_1.webp", "amazon-main/IMG_1.webp"]],
    ["unknown ids are skipped", { cropPresets: ["nope", "ebay"] }, ["IMG_1_ebay.jpg"]],
    ["nothing resolves", { cropPresets: ["custom"] }, ["IMG_1_export.jpg"]],
    ["custom with a size", { cropPresets: ["custom"], customPreset: { width: 10, height: 10 } }, ["IMG_1_custom.jpg"]],
  ] as const)("%s", (_n, config, want) => {
    expect(outputNames("/x/IMG_1.HEIC", config)).toEqual(want);
  });

  it("finds photos that would overwrite each other's files", () => {
    const photos = ["/a/IMG_1.jpg", "/b/IMG_1.jpg", "/a/IMG_1.png", "/a/IMG_2.jpg"];
    expect(outputClashes(photos, { cropPresets: ["etsy"] })).toEqual([
      { name: "IMG_1_etsy.jpg", photos: ["/a/IMG_1.jpg", "/b/IMG_1.jpg", "/a/IMG_1.png"] },
    ]);
    expect(outputClashes(["/a/IMG_1.jpg", "/a/IMG_2.jpg"], {})).toEqual([]);
  });
});
