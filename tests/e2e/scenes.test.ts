// Scenes and shows in the page: a scene saved and recalled from the Scenes dialog and from the
// pop-out, the current scene in the header, and the show's name and unsaved mark in the title
// through File > Save with the native dialog (a stand-in zenity on PATH answers it).
import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";
import { BIN, DEMO_CARDS, expect, openCards, startServer, stopServer, test, type Server } from "./fixtures";

let server: Server;
let tmp: string;

test.beforeAll(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel-scenes-"));
    const bin = path.join(tmp, "bin");
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, "zenity"), '#!/bin/sh\n[ -f "$ZENITY_ANSWER" ] || exit 1\ncat "$ZENITY_ANSWER"\n', { mode: 0o755 });
    server = await startServer(BIN, ["--demo"], {
        PATH: `${bin}:${process.env.PATH ?? ""}`,
        ZENITY_ANSWER: path.join(tmp, "answer"),
    });
});

test.afterAll(async () => {
    await stopServer(server);
    fs.rmSync(tmp, { recursive: true, force: true });
});

test("a scene saved in the Scenes dialog comes back on recall, everywhere, and the title marks the unsaved show", async ({ page, browser }) => {
    await openCards(page, server, "", DEMO_CARDS.length);
    await expect(page).toHaveTitle("Untitled show \u2014 Quorvel (Host Name)");
    await expect(page.locator("#currentScene")).toHaveText("Scenes");

    // Sort by name, then keep that as scene "Act 1".
    await page.getByLabel("Sort").selectOption("name");
    await page.locator("#sceneChip").click();
    const dialog = page.getByRole("dialog", { name: "Scenes" });
    await expect(dialog).toBeVisible();
    await dialog.getByLabel("Scene name").fill("Act 1/..");
    await dialog.getByRole("button", { name: "Save scene" }).click();
    await expect(dialog.locator("#sceneMsg")).toHaveText("Scene \u201cAct 1\u201d saved");
    await expect(dialog.locator('[data-scene="Act 1"] .scene-n')).toHaveText("1");
    await expect(page).toHaveTitle("*Untitled show \u2014 Quorvel (Host Name)");
    expect(JSON.parse(await page.evaluate(() => (window as unknown as { menuState: () => string }).menuState())).dirty).toBe(true);

    // A second scene sorted by RF; then recall the first.
    await page.keyboard.press("Escape");
    await page.getByLabel("Sort").selectOption("rf");
    await page.locator("#sceneChip").click();
    await dialog.getByLabel("Scene name").fill("Act 2");
    await dialog.getByRole("button", { name: "Save scene" }).click();
    await expect(dialog.locator('[data-scene="Act 2"] .scene-n')).toHaveText("2");
    await dialog.getByRole("button", { name: "Recall Act 1" }).click();
    await expect(dialog.locator('[data-scene="Act 1"]')).toHaveClass(/current/);
    await page.keyboard.press("Escape");
    await expect(page.getByLabel("Sort")).toHaveValue("name");
    await expect(page.locator("#currentScene")).toHaveText("1 \u00b7 Act 1");

    // The pop-out on another screen shows it, and recalls from there reach the cards page.
    const popout = await (await browser.newContext()).newPage();
    await popout.goto(`${server.url}/scenes`);
    await expect(popout.locator("#scene")).toHaveText("Act 1");
    await expect(popout.locator("#num")).toHaveText("Scene 1");
    await popout.getByRole("button", { name: "Recall Act 2" }).click();
    await expect(popout.locator("#scene")).toHaveText("Act 2");
    await expect(page.locator("#currentScene")).toHaveText("2 \u00b7 Act 2");
    await expect(page.getByLabel("Sort")).toHaveValue("rf");

    // Reorder from the pop-out: Act 2 moves up and becomes number 1.
    await popout.getByRole("button", { name: "Move Act 2 up" }).click();
    await expect(popout.locator('[data-scene="Act 2"] .scene-n')).toHaveText("1");
    await expect(popout.locator(".scene-row").first()).toHaveAttribute("data-scene", "Act 2");

    // A name with nothing usable in it is refused in words.
    await popout.getByLabel("Scene name").fill("../");
    await popout.getByRole("button", { name: "Save scene" }).click();
    await expect(popout.locator("#sceneMsg")).toContainText("Give the scene a name");
    await popout.close();

    // File > Save: the native dialog is asked where; the title then shows the file, unmarked.
    fs.writeFileSync(path.join(tmp, "answer"), path.join(tmp, "Gig"));
    await page.evaluate(() => (window as unknown as { fileOp: (op: string) => void }).fileOp("save"));
    await expect(page.locator("#toasts")).toContainText(`Saved to ${path.join(tmp, "Gig.qvl")}`);
    await expect(page).toHaveTitle("Gig.qvl \u2014 Quorvel (Host Name)");
    expect(fs.existsSync(path.join(tmp, "Gig.qvl"))).toBe(true);

    // Deleting needs a second click; then the show is unsaved again.
    await page.locator("#sceneChip").click();
    await dialog.getByRole("button", { name: "Delete Act 1" }).click();
    await dialog.getByRole("button", { name: "Really delete?" }).click();
    await expect(dialog.locator('[data-scene="Act 1"]')).toHaveCount(0);
    await expect(page).toHaveTitle("*Gig.qvl \u2014 Quorvel (Host Name)");
    await page.keyboard.press("Escape");

    // File > New show: an empty, untitled, clean show.
    page.once("dialog", (d) => void d.accept());
    await page.evaluate(() => (window as unknown as { fileNew: () => void }).fileNew());
    await expect(page).toHaveTitle("Untitled show \u2014 Quorvel (Host Name)");
    await expect(page.locator("#currentScene")).toHaveText("Scenes");
});
