// The server under test for the page tests: the real Quorvel binary in demo mode on a free port
// with a fresh data folder, started once per worker and stopped by its pid. Live-mode servers and
// the simulated Shure units start only inside the isolated network namespace.
import { expect, test as base, type Browser, type Locator, type Page } from "@playwright/test";
import { spawn, type ChildProcess } from "node:child_process";
import * as fs from "node:fs";
import * as net from "node:net";
import * as os from "node:os";
import * as path from "node:path";

export const BIN = path.resolve(__dirname, process.env.QUORVEL_BIN || "../../build/quorvel");
export const BENCH_BIN = path.resolve(
    __dirname,
    process.env.QUORVEL_BENCH_BIN || "../../build-bench/benchmarks/quorvel-bench-server",
);
// The simulator is built beside the server under test unless told otherwise.
export const SHURE_SIM_BIN = process.env.QUORVEL_SHURE_SIM
    ? path.resolve(__dirname, process.env.QUORVEL_SHURE_SIM)
    : path.join(path.dirname(BIN), "tests/sim/shure-sim");
export const ARTIFACTS = path.join(__dirname, "artifacts");

// True inside the isolated network namespace (scripts/isolated, which tests/e2e/run uses): the
// marker is set and the only interfaces are loopback and the test pair.
export function isolated(): boolean {
    return process.env.QV_ISOLATED === "1" && Object.keys(os.networkInterfaces()).every((n) => ["lo", "qv0", "qv1"].includes(n));
}

// The demo rig: card address -> frequency.
export const DEMO_CARDS: Array<[string, string]> = [
    ["10.10.21.10:1", "507.150"],
    ["10.10.21.10:2", "508.150"],
    ["10.10.19.78:1", "509.150"],
    ["10.10.19.78:2", "510.150"],
    ["10.10.19.78:3", "511.150"],
    ["10.10.22.30:1", "513.150"],
    ["10.10.20.40:1", "561.400"],
    ["10.10.20.40:2", "562.400"],
];

export interface Server {
    url: string;
    port: number;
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

// Starts `bin` with `args` (and `env` on top of this process's) and waits for /status to answer.
// Live mode (no --demo) talks to gear, so it refuses to start outside the isolated namespace.
export async function startServer(bin = BIN, args = ["--demo"], env: Record<string, string> = {}): Promise<Server> {
    if (!fs.existsSync(bin)) throw new Error(`no server binary at ${bin}: build it or set QUORVEL_BIN`);
    if (!args.includes("--demo") && !isolated()) throw new Error("live mode only inside the isolated network namespace (tests/e2e/run)");
    const port = await freePort();
    const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel-e2e-"));
    let log = "";
    const child = spawn(bin, args, {
        env: { ...process.env, ...env, CARDELA_PORT: String(port), QUORVEL_DATA_DIR: dataDir },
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
    return { url, port, child, output: () => log };
}

export async function stopServer(server: Server): Promise<void> {
    const { child } = server;
    if (child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((r) => child.once("exit", r));
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    await ended;
    clearTimeout(timer);
}

// The Shure unit simulator with its control port; `ctl` sends one command and gives its one-line
// answer ("ok ..." or "err ...").
export interface ShureSim {
    child: ChildProcess;
    ctl: (command: string) => Promise<string>;
    stop: () => Promise<void>;
}

export async function startShureSim(): Promise<ShureSim> {
    if (!isolated()) throw new Error("the simulated units only run inside the isolated network namespace (tests/e2e/run)");
    if (!fs.existsSync(SHURE_SIM_BIN)) throw new Error(`no simulator at ${SHURE_SIM_BIN}: build the shure-sim target beside the server or set QUORVEL_SHURE_SIM`);
    const child = spawn(SHURE_SIM_BIN, ["--control-port", "0"], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stderr!.on("data", (b: Buffer) => (out += b.toString()));
    const port = await new Promise<number>((resolve, reject) => {
        let port = 0;
        const timer = setTimeout(() => reject(new Error(`shure-sim never said ready:\n${out}`)), 10_000);
        child.stdout!.on("data", (b: Buffer) => {
            out += b.toString();
            port ||= Number(/^control-port (\d+)$/m.exec(out)?.[1] ?? 0);
            if (port && /^ready$/m.test(out)) {
                clearTimeout(timer);
                resolve(port);
            }
        });
        child.once("exit", (code) => {
            clearTimeout(timer);
            reject(new Error(`shure-sim ended with ${code}:\n${out}`));
        });
    });
    const sock = net.connect(port, "127.0.0.1");
    await new Promise<void>((resolve, reject) => sock.once("connect", resolve).once("error", reject));
    let buf = "";
    const waiting: Array<(line: string) => void> = [];
    sock.on("data", (b: Buffer) => {
        buf += b.toString();
        for (let nl = buf.indexOf("\n"); nl >= 0; nl = buf.indexOf("\n")) {
            const line = buf.slice(0, nl).replace(/\r$/, "");
            buf = buf.slice(nl + 1);
            waiting.shift()?.(line);
        }
    });
    sock.on("error", () => {});
    const ctl = (command: string) =>
        new Promise<string>((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`no answer to "${command}"`)), 5000);
            waiting.push((line) => {
                clearTimeout(timer);
                resolve(line);
            });
            sock.write(`${command}\n`);
        });
    const stop = async () => {
        if (child.exitCode === null && child.signalCode === null) {
            const ended = new Promise((r) => child.once("exit", r));
            await ctl("quit").catch(() => "");
            const timer = setTimeout(() => child.kill("SIGKILL"), 3000);
            await ended;
            clearTimeout(timer);
        }
        sock.destroy();
    };
    return { child, ctl, stop };
}

// One demo server for the worker: started on first use, stopped at the end.
export const test = base.extend<{}, { server: Server }>({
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
export { expect };

// Opens the page's menu and picks an item.
export async function fromMenu(page: Page, item: string | RegExp): Promise<void> {
    await page.getByRole("button", { name: "Menu" }).click();
    await page.getByRole("menuitem", { name: item }).click();
}

export const card = (page: Page, addr: string): Locator => page.locator(`.card[data-addr="${addr}"]`);

export async function openCards(page: Page, server: Server, query = "", count = DEMO_CARDS.length): Promise<void> {
    await page.goto(`${server.url}/${query}`);
    await expect(page.locator(".card")).toHaveCount(count);
}

// The view every screen shares, as the server holds it.
export async function serverView(page: Page, server: Server): Promise<Record<string, unknown>> {
    const res = await page.request.get(`${server.url}/status`);
    expect(res.ok()).toBeTruthy();
    return (await res.json()).view;
}

export const DEFAULT_VIEW = { hidden: [], order: [], size: "m", sortMode: "custom", type: [], free: {} };

export async function resetView(page: Page, server: Server): Promise<void> {
    const res = await page.request.post(`${server.url}/view`, { data: DEFAULT_VIEW });
    expect(res.ok()).toBeTruthy();
}

// A phone's screen.
export const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };

// Makes the page see itself as a guest, not the Quorvel computer: every /status it reads says
// `host: false`. Undo it with `page.unrouteAll({ behavior: "ignoreErrors" })` before the page
// closes, so a poll still in the route is no failure.
export async function asGuest(page: Page): Promise<void> {
    await page.route(
        (u) => u.pathname === "/status",
        async (route) => {
            const res = await route.fetch();
            await route.fulfill({ response: res, json: { ...(await res.json()), host: false } });
        },
    );
}

// A phone stands in from loopback with the host flag turned off (pairing gives a phone its key).
// Close it with `closePhone`.
export async function phonePage(browser: Browser, server: Server): Promise<Page> {
    const context = await browser.newContext(PHONE);
    const page = await context.newPage();
    await asGuest(page);
    await openCards(page, server, "?k=abc");
    return page;
}

// Closes a phone from `phonePage`. Its page keeps polling: a poll still in the route when the
// context closes has nothing left to answer, and that is no failure.
export async function closePhone(page: Page): Promise<void> {
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await page.context().close();
}
