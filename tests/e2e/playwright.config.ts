// Page tests: the real Quorvel server in demo mode, driven through Debian's headless Chromium.
import { defineConfig } from "@playwright/test";

export default defineConfig({
    testDir: ".",
    testMatch: /.*\.test\.ts$/,
    // Playwright empties this folder at the start of a run; the size screenshots live beside it.
    outputDir: "artifacts/failures",
    timeout: 60_000,
    expect: { timeout: 8_000 },
    fullyParallel: false,
    workers: 1,
    retries: 0,
    reporter: [["list"]],
    use: {
        browserName: "chromium",
        launchOptions: {
            executablePath: process.env.QUORVEL_CHROMIUM || "/usr/bin/chromium",
            args: [
                "--no-sandbox",
                "--disable-gpu",
                "--disable-quic",
                "--no-first-run",
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
            ],
        },
        screenshot: "only-on-failure",
        trace: "off",
        video: "off",
    },
});
