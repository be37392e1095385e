import { expectTrue, screenshot, test } from "./harness.mjs";
import { openWithFake } from "./fake.mjs";

test("page starts on the fake back end with its policy and dark look", async ({ page, baseUrl }) => {
  await openWithFake(page, baseUrl);
  await page.getByText("Welcome to Brisquel").waitFor();
  const csp = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute("content");
  expectTrue(csp?.includes("script-src 'self'") && csp.includes("img-src 'self' data:"), "policy of own scripts and data: images");
  expectTrue(await page.evaluate(() => document.documentElement.classList.contains("dark")), "dark class on the root");
  await screenshot(page, "shell");
});
