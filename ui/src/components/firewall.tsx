// The firewall notice: on the Quorvel computer, when the OS firewall keeps phones out, says so
// and offers the fix (GET /net/firewall, POST /net/firewall/fix). Where the system has no such
// firewall the server answers {} and nothing is shown.
import { useEffect } from "preact/hooks";
import { request, send } from "../api";
import { app, rerender, toast } from "../state";
import { readReply, type FirewallReply } from "../replies";
import { Icon } from "./common";

interface FirewallState {
    ok: boolean;
    blocked: string[];
    missing: string[];
}

const fw = { asked: false, state: null as FirewallState | null, fixing: false };

const names = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

async function loadFirewall(force = false): Promise<void> {
    try {
        const res = await request("GET", "/net/firewall", force ? { force: 1 } : null, 25000);
        const j = res.ok ? await readReply<FirewallReply>(res) : null;
        fw.state =
            j && typeof j.ok === "boolean" ? { ok: j.ok, blocked: names(j.blocked), missing: names(j.missing) } : null;
    } catch {
        fw.state = null;
    }
    rerender();
}

async function fixFirewall(): Promise<void> {
    fw.fixing = true;
    rerender();
    const sent = await send("/net/firewall/fix", null);
    fw.fixing = false;
    if (sent.error !== undefined) toast(`Firewall: ${sent.error}`, true);
    else if (sent.reply.ok === true) {
        toast("Firewall: Quorvel is now allowed; checking again");
        await loadFirewall(true);
    } else toast("Firewall: not changed (the approval was refused)", true);
    rerender();
}

export function FirewallNotice() {
    // Asked once, when the page first knows it is the host's.
    useEffect(() => {
        if (!app.host || fw.asked) return;
        fw.asked = true;
        void loadFirewall();
    }, [app.host]);
    if (!app.host) return null;
    const s = fw.state;
    if (!s || s.ok) return null;
    const nets = (s.blocked.length ? s.blocked : s.missing).join(" + ") || "this";
    return (
        <div class="banner" id="firewall" role="alert">
            <Icon name="warn" />
            <span>
                <b>The firewall is blocking phones</b> on {nets} networks, so the Pair a phone QR will not connect.{" "}
                <button type="button" class="btn" disabled={fw.fixing} onClick={() => void fixFirewall()}>
                    Allow Quorvel through the firewall
                </button>
            </span>
        </div>
    );
}
