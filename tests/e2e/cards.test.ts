// The channel cards page against the real server in demo mode.
import { expect, test as base, type Locator, type Page } from "@playwright/test";
import { spawn, type ChildProcess } from "node:child_process";
import * as fs from "node:fs";
import * as net from "node:net";
import * as os from "node:os";
import * as path from "node:path";

const BIN = path.resolve(__dirname, process.env.QUORVEL_BIN || "../../build/quorvel");
const ARTIFACTS = path.join(__dirname, "artifacts");

// The demo rig: card address -> frequency.
const DEMO_CARDS: Array<[string, string]> = [
    ["10.10.21.10:1", "507.150"],
    ["10.10.21.10:2", "508.150"],
    ["10.10.19.78:1", "509.150"],
    ["10.10.19.78:2", "510.150"],
    ["10.10.19.78:3", "511.150"],
    ["10.10.22.30:1", "513.150"],
    ["10.10.20.40:1", "561.400"],
    ["10.10.20.40:2", "562.400"],
];
const SLXD4 = "10.10.22.30:1";

interface Server {
    url: string;
    child: ChildProcess;
    output: () => string;
}

function freePort(): Promise<number> {
    return new Promise((resolve, reject) => {
        const probe = net.createServer();
        probe.once("error", reject);
        probe.listen(0, "127.0.0.1", () => {
            const { port } = probe.address() as net.AddressInfo;
            probe.close(() => resolve(port));
        });
    });
}

async function startServer(): Promise<Server> {
    if (!fs.existsSync(BIN)) throw new Error(`no server binary at ${BIN}: build it or set QUORVEL_BIN`);
    const port = await freePort();
    const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel-e2e-"));
    let log = "";
    const child = spawn(BIN, ["--demo"], {
        env: { ...process.env, CARDELA_PORT: String(port), QUORVEL_DATA_DIR: dataDir },
        stdio: ["ignore", "pipe", "pipe"],
    });
    child.stdout!.on("data", (b: Buffer) => (log += b.toString()));
    child.stderr!.on("data", (b: Buffer) => (log += b.toString()));
    child.once("exit", () => fs.rmSync(dataDir, { recursive: true, force: true }));
    const url = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 20_000;
    for (;;) {
        if (child.exitCode !== null) throw new Error(`server ended with ${child.exitCode}:\n${log}`);
        try {
            const res = await fetch(`${url}/status`, { signal: AbortSignal.timeout(1000) });
            if (res.ok) break;
        } catch {
            // not listening yet
        }
        if (Date.now() > deadline) {
            child.kill("SIGKILL");
            throw new Error(`/status never answered:\n${log}`);
        }
        await new Promise((r) => setTimeout(r, 100));
    }
    return { url, child, output: () => log };
}

async function stopServer(server: Server): Promise<void> {
    const { child } = server;
    if (child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((r) => child.once("exit", r));
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    await ended;
    clearTimeout(timer);
}

// One server for the whole file: started by the worker, stopped by its pid at the end.
const test = base.extend<{}, { server: Server }>({
    server: [
        async ({}, use) => {
            const server = await startServer();
            try {
                await use(server);
            } finally {
                await stopServer(server);
            }
        },
        { scope: "worker" },
    ],
});

async function serverNow(page: Page, server: Server): Promise<number> {
    const res = await page.request.get(`${server.url}/status`);
    expect(res.ok()).toBeTruthy();
    return (await res.json()).now as number;
}

const card = (page: Page, addr: string): Locator => page.locator(`.card[data-addr="${addr}"]`);

async function openCards(page: Page, server: Server, query = ""): Promise<void> {
    await page.goto(`${server.url}/${query}`);
    await expect(page.locator(".card")).toHaveCount(DEMO_CARDS.length);
}

test("the demo rig shows eight cards with frequencies, live meters and batteries", async ({ page, server }) => {
    await openCards(page, server);
    await expect(page.locator("#conn")).toHaveText("Connected");
    await expect(page.locator("#modePill")).toHaveText("Demo");
    for (const [addr, mhz] of DEMO_CARDS) {
        await expect(card(page, addr).locator(".freq"), addr).toHaveText(`${mhz}MHz`);
    }
    // Cards keep the server's order: devices as listed, channels ascending.
    const order = await page.locator(".card").evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.addr));
    expect(order.filter((a) => a!.startsWith("10.10.19.78"))).toEqual(["10.10.19.78:1", "10.10.19.78:2", "10.10.19.78:3"]);

    // The meters are fed by /meters: an AD4D channel sits at 81-92 % RF and 46-82 % audio.
    const ad4d = card(page, "10.10.21.10:1");
    await expect
        .poll(async () => Number(await ad4d.locator(".meter.rf").getAttribute("aria-valuenow")))
        .toBeGreaterThan(50);
    await expect(ad4d.locator(".af-val")).toHaveText(/^\u2212?\d+\.\d dBFS$/);
    await expect(ad4d.locator(".q-tag")).toBeVisible();

    // ULXD4Q channel 1: one battery bar, 90 minutes left, dBm known, antenna letters shown.
    const low = card(page, "10.10.19.78:1");
    await expect(low.locator(".batt-time")).toHaveText("1h 30m");
    await expect(low.locator(".batt i.on")).toHaveCount(1);
    await expect(low.locator(".batt")).toHaveClass(/low/);
    await expect(low.locator(".rf-val")).toContainText("dBm");
    await expect(low.locator(".ant-tag")).toBeVisible();

    // In-ear transmitters: on air or RF muted, with their power, and no battery.
    const iem = card(page, "10.10.20.40:1");
    await expect(iem.locator(".lamp")).toHaveText(/ON AIR/);
    await expect(iem.locator(".tx-pow")).toHaveText("TX 100 mW");
    await expect(iem.locator(".batt-time")).toHaveText("\u2014");
    await expect(iem.locator(".meter.af"), "the P10T reports no audio level").toBeHidden();
    await expect(card(page, "10.10.20.40:2").locator(".lamp")).toHaveText(/ON AIR|RF MUTED/);
});

test("the SLXD4 goes offline during its outage window and comes back", async ({ page, server }) => {
    test.setTimeout(100_000);
    await openCards(page, server);
    const slx = card(page, SLXD4);
    // Start from an online card so that the outage is a change the page has to follow.
    await expect(slx).not.toHaveClass(/is-offline/, { timeout: 15_000 });
    const t = Math.floor(await serverNow(page, server)) % 40;
    const untilOutage = t < 30 ? 30 - t : 70 - t;

    await expect(slx).toHaveClass(/is-offline/, { timeout: (untilOutage + 6) * 1000 });
    await expect(slx.locator(".badge")).toHaveText("OFFLINE");
    await expect(slx.locator(".seen")).toHaveText(/^Last seen \d+s ago$/);
    await expect(slx.locator(".meter.rf")).toHaveAttribute("aria-valuenow", "0");
    await expect(page.locator("#count")).toHaveText("7 / 8 online");
    const now = Math.floor(await serverNow(page, server)) % 40;
    expect(now, "the server agrees that this is the outage window").toBeGreaterThanOrEqual(30);

    await expect(slx).not.toHaveClass(/is-offline/, { timeout: 16_000 });
    await expect(slx.locator(".badge")).toHaveText("");
    await expect(page.locator("#count")).toHaveText("8 / 8 online");
});

test("the Demo switch goes to live and back", async ({ page, server }) => {
    // Live mode may look for gear on the network: only inside the isolated namespace (tests/e2e/run).
    test.skip(process.env.QV_ISOLATED !== "1", "live mode outside the isolated network namespace");
    await openCards(page, server);
    const sw = page.getByRole("switch", { name: "Demo" });
    await expect(sw).toHaveAttribute("aria-checked", "true");
    try {
        await sw.click();
        await expect(sw).toHaveAttribute("aria-checked", "false");
        await expect(page.locator("#modePill")).toHaveText("Live");
        await expect(page.locator(".card")).toHaveCount(0);
        await expect(page.locator("#empty")).toBeVisible();
        expect((await (await page.request.get(`${server.url}/status`)).json()).demo).toBe(false);

        // Back with the keyboard.
        await sw.focus();
        await page.keyboard.press("Space");
        await expect(sw).toHaveAttribute("aria-checked", "true");
        await expect(page.locator("#modePill")).toHaveText("Demo");
        await expect(page.locator(".card")).toHaveCount(DEMO_CARDS.length);
    } finally {
        await page.request.post(`${server.url}/toggle?demo=1`);
    }
});

test("a refusal and a lost server are said in words, and the page recovers", async ({ page, server }) => {
    await openCards(page, server);
    // A 403 from the server is shown, not swallowed; the switch stays as it was.
    await page.route((u) => u.pathname === "/toggle", (route) =>
        route.fulfill({
            status: 403,
            contentType: "application/json",
            body: JSON.stringify({ ok: 0, error: "Only on the Quorvel computer" }),
        }),
    );
    await page.getByRole("switch", { name: "Demo" }).click();
    await expect(page.locator(".toast.error")).toContainText("Only on the Quorvel computer");
    await expect(page.getByRole("switch", { name: "Demo" })).toHaveAttribute("aria-checked", "true");

    // /status failing: "Server not reachable" within 3 s, then back by itself.
    const status = (u: URL) => u.pathname === "/status";
    await page.route(status, (route) => route.abort("connectionrefused"));
    const lost = Date.now();
    await expect(page.locator("#conn")).toHaveText("Server not reachable", { timeout: 3000 });
    expect(Date.now() - lost).toBeLessThan(3000);
    await expect(page.locator("#banner")).toBeVisible();
    await page.unroute(status);
    await expect(page.locator("#conn")).toHaveText("Connected", { timeout: 4000 });
    await expect(page.locator("#banner")).toBeHidden();
});

test("a key in the page address goes on every API call", async ({ page, server }) => {
    const calls: string[] = [];
    page.on("request", (req) => {
        const u = new URL(req.url());
        if (["/status", "/meters", "/doc"].includes(u.pathname)) calls.push(u.pathname + u.search);
    });
    await openCards(page, server, "?k=abc%2B1");
    await page.getByRole("link", { name: "Privacy" }).click();
    await expect(page.locator("#docBody")).toContainText("telemetry");
    await expect.poll(() => calls.filter((c) => c.startsWith("/meters")).length).toBeGreaterThan(1);
    // After the first full reply the page asks only for what changed.
    await expect.poll(() => calls.some((c) => c.startsWith("/status?") && c.includes("rev="))).toBe(true);
    for (const c of calls) expect(new URLSearchParams(c.split("?")[1] ?? "").get("k"), c).toBe("abc+1");
});

test("the documents open as text in a dialog", async ({ page, server }) => {
    await openCards(page, server);
    for (const [link, text] of [
        ["User guide", "./run --demo"],
        ["Privacy", "no telemetry"],
        ["Licence", "Quorvel developers"],
    ]) {
        await page.getByRole("link", { name: link }).click();
        const dialog = page.getByRole("dialog");
        await expect(dialog).toBeVisible();
        await expect(dialog.locator("#docBody")).toContainText(text);
        await page.keyboard.press("Escape");
        await expect(dialog).toBeHidden();
    }
});

test("the scenes pop-out shows the scene and the host label", async ({ page, server }) => {
    await page.goto(`${server.url}/scenes`);
    await expect(page.locator("#scene")).toHaveText("No scene");
    await expect(page.locator("#host")).toHaveText("Host Name");
    await expect(page.locator("#connText")).toHaveText("Connected");
});

test("screenshots at phone, laptop and large sizes", async ({ page, server }) => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    for (const [name, width, height] of [
        ["phone", 390, 844],
        ["laptop", 1366, 768],
        ["large", 2560, 1440],
    ] as const) {
        await page.setViewportSize({ width, height });
        await openCards(page, server);
        await expect
            .poll(async () => Number(await card(page, "10.10.21.10:1").locator(".meter.af").getAttribute("aria-valuenow")))
            .toBeGreaterThan(0);
        // One column on a phone held in one hand; several side by side on a laptop.
        const lefts = await page.locator(".card").evaluateAll((els) => new Set(els.map((e) => e.getBoundingClientRect().left)).size);
        if (name === "phone") expect(lefts).toBe(1);
        else expect(lefts).toBeGreaterThan(2);
        await page.waitForTimeout(600);  // let the bars settle into their animation
        await page.screenshot({ path: path.join(ARTIFACTS, `cards-${name}-${width}x${height}.png`), fullPage: name === "phone" });
    }
});
