// The air around the show: the spectrum the RF monitor sweeps, with the carriers in use and the
// TV channels on the air around the venue; and the venue's location and TV search settings that
// decide which TV channels count.
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { failureText, refusalText, request, send } from "../api";
import {
    readReply,
    type LocationRecord,
    type LocationReply,
    type BackupsReply,
    type RfScanReply,
    type SuggestReply,
    type TvStatusReply,
} from "../replies";
import { app, closeDialog, openDialog } from "../state";
import { Dialog, type FormNote, Switch } from "./common";
import { usePoll } from "./poll";

const SCAN_EVERY_MS = 2000;
const MI_PER_KM = 0.621371;
const COUNTRIES: Array<[string, string]> = [
    ["US", "United States"],
    ["CA", "Canada"],
    ["AU", "Australia"],
    ["GB", "United Kingdom"],
    ["EU", "Europe"],
    ["JP", "Japan"],
];

const mhz = (hz: number): string => (hz / 1e6).toFixed(3);
const dbm = (v: number): string => `${v < 0 ? "\u2212" : ""}${Math.abs(v).toFixed(1)} dBm`;
const channelWords = (list: number[]): string => (list.length ? list.map((c) => `${c}`).join(", ") : "none");

// ---------- spectrum ----------

interface Carrier {
    hz: number;
    name: string;
}

// The carriers in use: every card with a known frequency, one marker per frequency.
function carriers(): Carrier[] {
    const byHz = new Map<number, string[]>();
    for (const c of app.cards) {
        if (!c.freqKnown) continue;
        const hz = Math.round(parseFloat(c.mhz) * 1e6);
        if (!Number.isFinite(hz) || hz <= 0) continue;
        byHz.set(hz, [...(byHz.get(hz) ?? []), c.label]);
    }
    return [...byHz.entries()].sort((a, b) => a[0] - b[0]).map(([hz, names]) => ({ hz, name: names.join(" / ") }));
}

// What occupies a frequency: the carriers within 150 kHz, and the TV channel holding it.
function occupant(hz: number, scan: RfScanReply, marks: Carrier[]): string {
    const near = marks.filter((m) => Math.abs(m.hz - hz) <= 150_000).map((m) => m.name);
    const tv = scan.tv.find((t) => hz >= t.lo && hz < t.hi);
    const parts = [...near, ...(tv ? [`TV channel ${tv.ch}`] : [])];
    return parts.length ? parts.join(", ") : "clear";
}

function SpectrumBody() {
    const [scan, setScan] = useState<RfScanReply | null>(null);
    const [error, setError] = useState("");
    const slot = useRef<HTMLDivElement>(null);
    const plot = useRef<uPlot | null>(null);
    const live = useRef<{ scan: RfScanReply | null; marks: Carrier[] }>({ scan: null, marks: [] });
    const readout = useRef<HTMLParagraphElement>(null);
    live.current = { scan, marks: carriers() };

    usePoll(
        async (current) => {
            try {
                const res = await request("GET", "/rf/scan", null, 4000);
                if (!res.ok) throw new Error(await refusalText(res));
                const j = await readReply<RfScanReply>(res);
                if (current() && j) {
                    setScan(j);
                    setError("");
                }
            } catch (e) {
                if (current()) setError(failureText(e));
            }
        },
        SCAN_EVERY_MS,
        [],
    );

    const showAt = (idx: number | null | undefined) => {
        const { scan: s, marks } = live.current;
        const pts = s?.overview?.pts ?? [];
        const p = idx === null || idx === undefined ? null : pts[idx];
        const text = p && s ? `${mhz(p[0])} MHz \u00b7 ${dbm(p[1])} \u00b7 ${occupant(p[0], s, marks)}` : "Point at the trace to read a frequency.";
        if (readout.current && readout.current.textContent !== text) readout.current.textContent = text;
    };

    // One chart for as long as the dialog is open; each new sweep goes into it.
    useLayoutEffect(() => {
        const el = slot.current;
        if (!el) return;
        const size = () => ({ width: Math.max(280, el.clientWidth), height: Math.max(180, el.clientHeight) });
        const opts: uPlot.Options = {
            ...size(),
            legend: { show: false },
            padding: [12, 16, 0, 0],
            cursor: { drag: { x: false, y: false, setScale: false }, y: false, points: { size: 7 } },
            scales: {
                x: { time: false, range: () => live.current.scan?.overview?.band.map((v) => v / 1e6) as [number, number] ?? [470, 608] },
                y: { range: [-120, -20] },
            },
            axes: [
                { stroke: "#a3b1c2", size: 34, space: 70, values: (_u, t) => t.map((v) => `${v.toFixed(0)}`), grid: { stroke: "#1f2933" } },
                { stroke: "#a3b1c2", size: 52, values: (_u, t) => t.map((v) => `${v}`), grid: { stroke: "#222c38" } },
            ],
            series: [{}, { label: "Level", stroke: "#47c1ff", width: 1.5, fill: "rgba(71, 193, 255, 0.10)", points: { show: false } }],
            hooks: {
                drawClear: [
                    (u) => {
                        // The occupied TV channels, shaded across the whole height.
                        const s = live.current.scan;
                        if (!s) return;
                        const ctx = u.ctx;
                        ctx.save();
                        ctx.fillStyle = "rgba(255, 107, 107, 0.16)";
                        for (const t of s.tv) {
                            const x0 = u.valToPos(t.lo / 1e6, "x", true);
                            const x1 = u.valToPos(t.hi / 1e6, "x", true);
                            ctx.fillRect(x0, u.bbox.top, x1 - x0, u.bbox.height);
                        }
                        ctx.restore();
                    },
                ],
                draw: [
                    (u) => {
                        // The carriers in use: a line and the first name above it.
                        const ctx = u.ctx;
                        ctx.save();
                        ctx.strokeStyle = "rgba(245, 179, 1, 0.85)";
                        ctx.fillStyle = "#f5b301";
                        ctx.font = `${Math.round(11 * devicePixelRatio)}px sans-serif`;
                        ctx.textAlign = "center";
                        let free = -Infinity;  // where the last name drawn ends: names never overlap
                        for (const m of live.current.marks) {
                            const x = u.valToPos(m.hz / 1e6, "x", true);
                            if (x < u.bbox.left || x > u.bbox.left + u.bbox.width) continue;
                            ctx.beginPath();
                            ctx.moveTo(x, u.bbox.top + 14 * devicePixelRatio);
                            ctx.lineTo(x, u.bbox.top + u.bbox.height);
                            ctx.stroke();
                            const name = m.name.slice(0, 14);
                            const half = ctx.measureText(name).width / 2;
                            if (x - half < free) continue;
                            ctx.fillText(name, x, u.bbox.top + 10 * devicePixelRatio);
                            free = x + half + 4 * devicePixelRatio;
                        }
                        ctx.restore();
                    },
                ],
                setCursor: [(u) => showAt(u.cursor.idx)],
            },
        };
        const made = new uPlot(opts, [[], []], el);
        plot.current = made;
        const fit = new ResizeObserver(() => made.setSize(size()));
        fit.observe(el);
        return () => {
            fit.disconnect();
            made.destroy();
            plot.current = null;
        };
    }, []);

    useEffect(() => {
        const pts = scan?.overview?.pts ?? [];
        plot.current?.setData([pts.map((p) => p[0] / 1e6), pts.map((p) => p[1])]);
    }, [scan]);

    const state = !scan
        ? error || "Reading the air\u2026"
        : scan.present
          ? scan.status || scan.backend || "Analyser connected"
          : scan.status || "No spectrum analyser: plug one in to see the air.";
    return (
        <div class="form-body spectrum">
            <p class="hint" id="rfState" role="status">
                {error && scan ? `Not updated: ${error}. ` : ""}
                {state}
            </p>
            <div class="sp-plot" ref={slot} />
            <p class="sp-readout" ref={readout} aria-live="off">
                Point at the trace to read a frequency.
            </p>
            <p class="hint">
                <span class="sp-key carrier" /> carriers in use <span class="sp-key tv" /> TV channels on the air around the venue
                {scan && !scan.location_set && (
                    <>
                        {" \u00b7 "}
                        <button type="button" class="linkish" onClick={() => openDialog("location")}>
                            Set the venue
                        </button>{" "}
                        to see them
                    </>
                )}
                {scan && scan.location_set && !scan.tv_available && " \u00b7 TV data unavailable"}
            </p>
        </div>
    );
}

export function SpectrumDialog() {
    return (
        <Dialog id="spectrumDlg" class="wide" open={app.dialog === "spectrum"} title="Spectrum" onClose={closeDialog}>
            {app.dialog === "spectrum" && <SpectrumBody />}
        </Dialog>
    );
}

// ---------- location and TV search ----------

function LocationBody() {
    const [rec, setRec] = useState<LocationRecord | null>(null);
    const [occupied, setOccupied] = useState<number[]>([]);
    const [stations, setStations] = useState<NonNullable<LocationReply["stations"]>>([]);
    const [tv, setTv] = useState<TvStatusReply | null>(null);
    const [place, setPlace] = useState({ zip: "", lat: "", lon: "" });
    const [dist, setDist] = useState("");
    const [note, setNote] = useState<FormNote>({ kind: "", text: "" });
    const host = app.host;

    // Set once the operator types: the stored record, arriving later, then leaves the fields alone.
    const typed = useRef(false);
    const take = (j: LocationReply, first = false) => {
        setRec(j.location);
        setOccupied(j.occupied);
        setStations(j.stations ?? []);
        const r = j.location;
        if (first && typed.current) return;
        setPlace({ zip: r.zip, lat: r.lat === null ? "" : String(r.lat), lon: r.lon === null ? "" : String(r.lon) });
        const shown = r.unit === "km" ? r.radius_km : r.radius_km * MI_PER_KM;
        setDist(String(Math.round(shown * 10) / 10));
    };
    const edit = (next: { zip: string; lat: string; lon: string }) => {
        typed.current = true;
        setPlace(next);
    };
    useEffect(() => {
        (async () => {
            try {
                const [loc, status] = await Promise.all([request("GET", "/location", null, 4000), request("GET", "/tv/status", null, 4000)]);
                if (!loc.ok) throw new Error(await refusalText(loc));
                const j = await readReply<LocationReply>(loc);
                if (j) take(j, true);
                if (status.ok) setTv(await readReply<TvStatusReply>(status));
            } catch (e) {
                setNote({ kind: "error", text: `Could not read the venue: ${failureText(e)}` });
            }
        })();
    }, []);

    const change = async (path: string, query: Record<string, string | number>, done: string) => {
        setNote({ kind: "", text: "Saving\u2026" });
        const r = await send(path, query);
        if (r.error !== undefined) return setNote({ kind: "error", text: `Not saved: ${r.error}` });
        const res = await request("GET", "/location", null, 4000).catch(() => null);
        const j = res && res.ok ? await readReply<LocationReply>(res) : null;
        if (j) take(j);
        setNote({ kind: "ok", text: done });
    };
    const setVenue = (e: Event) => {
        e.preventDefault();
        if (place.zip.trim()) return void change("/location", { zip: place.zip.trim() }, "Venue set from its ZIP code.");
        if (place.lat.trim() || place.lon.trim()) {
            return void change("/location", { lat: place.lat.trim(), lon: place.lon.trim() }, "Venue set from its coordinates.");
        }
        setNote({ kind: "error", text: "Type a ZIP code, or a latitude and a longitude." });
    };
    const lowPowerNone = tv?.meta.low_power_rows === 0;
    const unit = rec?.unit ?? "mi";

    return (
        <div class="form-body location">
            <section>
                <h3>Venue</h3>
                <p class="hint">A US ZIP code, or latitude and longitude in decimal degrees (south and west negative).</p>
                <form class="row wrap" onSubmit={setVenue}>
                    <label>
                        ZIP
                        <input id="locZip" class="text short" inputMode="numeric" maxLength={10} value={place.zip} data-autofocus=""
                            onInput={(e) => edit({ ...place, zip: (e.currentTarget as HTMLInputElement).value })} />
                    </label>
                    <span class="or">or</span>
                    <label>
                        Lat
                        <input id="locLat" class="text short" inputMode="decimal" maxLength={20} value={place.lat}
                            onInput={(e) => edit({ ...place, zip: "", lat: (e.currentTarget as HTMLInputElement).value })} />
                    </label>
                    <label>
                        Lon
                        <input id="locLon" class="text short" inputMode="decimal" maxLength={20} value={place.lon}
                            onInput={(e) => edit({ ...place, zip: "", lon: (e.currentTarget as HTMLInputElement).value })} />
                    </label>
                    <button type="submit" class="btn-primary">Set</button>
                    <button type="button" class="btn" onClick={() => void change("/location", { clear: 1 }, "Venue cleared.")}>
                        Clear
                    </button>
                </form>
                {rec && (rec.zip || rec.lat !== null) && rec.lat === null && (
                    <p class="form-status error">ZIP {rec.zip} is not in the TV data: no channel can be checked there.</p>
                )}
            </section>
            <section>
                <h3>TV channels on the air</h3>
                <p id="tvOccupied" class="tv-list">
                    {tv && !tv.available
                        ? "TV data unavailable: suggestions are held back until it is."
                        : rec && (rec.zip || rec.lat !== null)
                          ? `Channels ${channelWords(occupied)} within ${dist} ${unit}.`
                          : "Set the venue to see them."}
                </p>
                {stations.length > 0 && (
                    <details class="tv-stations">
                        <summary>The stations behind them</summary>
                        <ul id="tvStations">
                            {stations.map((st) => (
                                <li key={`${st.ch}-${st.callsign}-${st.km}`}>
                                    {`Ch ${st.ch} · ${st.callsign || "unnamed"} · ${
                                        unit === "km" ? `${st.km.toFixed(1)} km` : `${(st.km * MI_PER_KM).toFixed(1)} mi`
                                    }`}
                                </li>
                            ))}
                        </ul>
                    </details>
                )}
                {tv?.available && <p class="hint">{`Station data of ${tv.meta.build_date ?? "unknown date"}.`}</p>}
                <form
                    class="row wrap"
                    onSubmit={(e) => {
                        e.preventDefault();
                        void change("/tv/prefs", { distance: dist.trim(), unit }, "Search distance saved.");
                    }}
                >
                    <label>
                        Search within
                        <input id="tvDist" class="text short" inputMode="decimal" maxLength={12} value={dist} disabled={!host}
                            onInput={(e) => setDist((e.currentTarget as HTMLInputElement).value)} />
                    </label>
                    <select id="tvUnit" value={unit} disabled={!host} aria-label="Distance unit"
                        onChange={(e) => void change("/tv/prefs", { unit: (e.currentTarget as HTMLSelectElement).value }, "Unit saved.")}>
                        <option value="mi">mi</option>
                        <option value="km">km</option>
                    </select>
                    <button type="submit" class="btn" disabled={!host}>Save</button>
                </form>
                <Switch id="tvLowPower" label="Include low-power stations and translators" on={rec?.low_power ?? false} busy={!host || !rec}
                    onToggle={() => void change("/tv/prefs", { low_power: rec?.low_power ? 0 : 1, unit }, "Saved.")} />
                {rec?.low_power && lowPowerNone && (
                    <p class="form-status error" id="tvLowPowerNote">
                        Low-power stations and translators are not in the TV data: check them yourself; none are marked.
                    </p>
                )}
            </section>
            <section>
                <h3>Rules</h3>
                <div class="row wrap">
                    <label>
                        Country
                        <select id="locCountry" value={rec?.country ?? "US"} disabled={!host}
                            onChange={(e) => void change("/country", { country: (e.currentTarget as HTMLSelectElement).value }, "Country saved.")}>
                            {COUNTRIES.map(([code, name]) => (
                                <option value={code} key={code}>{name}</option>
                            ))}
                        </select>
                    </label>
                    <Switch id="locHd" label="High Density mode" on={rec?.hd ?? false} busy={!host || !rec}
                        title="Closer spacing, intermodulation not checked"
                        onToggle={() => void change("/hd", { on: rec?.hd ? 0 : 1 }, rec?.hd ? "High Density off." : "High Density on.")} />
                </div>
                {!host && <p class="hint">Distance, country and High Density are set on the Quorvel computer.</p>}
            </section>
            <p class={`form-status ${note.kind}`} role="status" id="locNote">
                {note.text}
            </p>
        </div>
    );
}

export function LocationDialog() {
    return (
        <Dialog id="locationDlg" class="small" open={app.dialog === "location"} title="Venue and TV channels" onClose={closeDialog}>
            {app.dialog === "location" && <LocationBody />}
        </Dialog>
    );
}


// ---------- frequency suggestions for one card ----------

const backupText = (list: number[]): string => list.map((m) => m.toFixed(3)).join("\n");

// Replaces the backup list with the frequencies in `text` (or none); the list kept, or the error.
async function saveBackups(text: string | null): Promise<{ kept: number[] } | { error: string }> {
    try {
        const res = await request("POST", "/backups", text === null ? { clear: 1 } : null, 6000, text ?? undefined);
        if (!res.ok) return { error: await refusalText(res) };
        const j = await readReply<BackupsReply>(res);
        return { kept: j && Array.isArray(j.backups) ? j.backups.map((b) => b.mhz) : [] };
    } catch {
        return { error: "server not reachable, nothing changed" };
    }
}

async function addBackup(mhz: number): Promise<string | null> {
    const now = app.backups.map((b) => b.mhz);
    if (now.includes(mhz)) return null;
    const r = await saveBackups(backupText([...now, mhz]));
    return "error" in r ? r.error : null;
}

function SuggestBody({ addr }: { addr: string }) {
    const [reply, setReply] = useState<SuggestReply | null>(null);
    const [error, setError] = useState("");
    const [note, setNote] = useState<FormNote>({ kind: "", text: "" });
    const c = app.byAddr.get(addr);
    useEffect(() => {
        (async () => {
            try {
                const res = await request("GET", "/rf/suggest", { key: addr }, 8000);
                if (!res.ok) throw new Error(await refusalText(res));
                setReply(await readReply<SuggestReply>(res));
            } catch (e) {
                setError(failureText(e));
            }
        })();
    }, [addr]);
    const add = async (mhz: number) => {
        setNote({ kind: "", text: "Adding\u2026" });
        const failed = await addBackup(mhz);
        setNote(failed ? { kind: "error", text: `Not added: ${failed}` } : { kind: "ok", text: `${mhz.toFixed(3)} MHz is a backup now: Quorvel watches it.` });
    };
    let body;
    if (error) body = <p class="form-status error">Could not ask: {error}</p>;
    else if (!reply) body = <p class="hint">{"Looking for clear frequencies\u2026"}</p>;
    else if (!reply.ok && reply.need_location) {
        body = (
            <p class="form-status error" id="sgRefusal">
                {reply.no_tvdata
                    ? "The TV station data is unavailable, so no frequency can be checked against local TV: none is suggested."
                    : "Set the venue first: suggestions are never made without knowing the local TV channels. "}
                {!reply.no_tvdata && (
                    <button type="button" class="linkish" onClick={() => openDialog("location")}>
                        {"Venue and TV channels\u2026"}
                    </button>
                )}
            </p>
        );
    } else if (!reply.ok) body = <p class="form-status error" id="sgRefusal">{reply.reason === "no frequency for this channel" ? "This channel has no frequency to move from." : reply.reason ?? "No suggestion."}</p>;
    else if (reply.coordinate === false) body = <p class="form-status" id="sgRefusal">{reply.licensed_note}</p>;
    else {
        const list = reply.suggestions ?? [];
        const current = reply.current_mhz ?? 0;
        body = (
            <>
                {list.length === 0 ? (
                    <p class="form-status error" id="sgRefusal">No legal, clear frequency in this unit's band: every candidate is taken, inside a TV channel on the air, or an intermodulation product.</p>
                ) : (
                    <ol class="sg-list" aria-label="Suggested frequencies">
                        {list.map((s, i) => (
                            <li key={s.hz}>
                                <b>{s.mhz.toFixed(3)} MHz</b>
                                <span class="why">
                                    {typeof s.dbm === "number" ? `air ${dbm(s.dbm)}` : "air not measured"}
                                    {` \u00b7 ${Math.abs(s.mhz - current).toFixed(3)} MHz from now`}
                                    {i === 0 ? " \u00b7 best" : ""}
                                </span>
                                <button type="button" class="btn" onClick={() => void add(s.mhz)}>
                                    Add to backups
                                </button>
                            </li>
                        ))}
                    </ol>
                )}
                <p class="hint">
                    Quietest air first, then nearest to {current.toFixed(3)} MHz. Clear of every carrier and backup in use, of the TV channels on the air
                    and of intermodulation. Quorvel never retunes a unit: dial the frequency in on the receiver and the pack.
                </p>
                <p class="hint">{reply.disclaimer}</p>
            </>
        );
    }
    return (
        <div class="form-body suggest">
            <p class="hint">
                {c ? `${c.label} \u00b7 ${c.model} \u00b7 now ${c.mhz} MHz` : addr}
            </p>
            {body}
            <p class={`form-status ${note.kind}`} role="status" id="sgNote">
                {note.text}
            </p>
        </div>
    );
}

export function SuggestDialog() {
    const open = app.dialog === "suggest";
    return (
        <Dialog id="suggestDlg" class="small" open={open} title="Suggest a frequency" onClose={closeDialog}>
            {open && <SuggestBody addr={app.suggestAddr} key={app.suggestAddr} />}
        </Dialog>
    );
}

// ---------- backup frequencies ----------

const WHY: Record<string, string> = { interference: "interference", intermod: "intermodulation", rf_hot: "signal on it" };

function BackupsBody() {
    const [text, setText] = useState(() => backupText(app.backups.map((b) => b.mhz)));
    const [note, setNote] = useState<FormNote>({ kind: "", text: "" });
    const save = async (clear: boolean) => {
        setNote({ kind: "", text: "Saving\u2026" });
        const r = await saveBackups(clear ? null : text);
        if ("error" in r) return setNote({ kind: "error", text: `Not saved: ${r.error}` });
        const kept = r.kept;
        setText(backupText(kept));
        setNote({ kind: "ok", text: kept.length ? `${kept.length} backup ${kept.length === 1 ? "frequency" : "frequencies"} kept.` : "No backup frequencies." });
    };
    return (
        <div class="form-body backups">
            <p class="hint">
                Paste your spare frequencies, one or many per line, from any list or export: every number like 518.400 between 470 and 608 MHz is
                taken (the decimal point is needed, so channel and group numbers are left alone).
            </p>
            <textarea id="bkText" class="text" rows={6} value={text} onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)} />
            <div class="row wrap">
                <button type="button" class="btn-primary" onClick={() => void save(false)}>
                    Save
                </button>
                <button type="button" class="btn" onClick={() => void save(true)}>
                    Clear all
                </button>
            </div>
            <p class={`form-status ${note.kind}`} role="status" id="bkNote">
                {note.text}
            </p>
            <ul class="bk-list" aria-label="Backup frequencies">
                {app.backups.map((b) => (
                    <li key={b.mhz} class={b.risk ? "risk" : "ok"}>
                        <b>{b.mhz.toFixed(3)} MHz</b>
                        <span>
                            {b.risk
                                ? `Unsafe: ${[b.why ? WHY[b.why] ?? b.why : "", b.tv_channel !== null ? `inside TV channel ${b.tv_channel}` : ""].filter(Boolean).join(", ")}`
                                : "Clear"}
                            {b.dbm !== null ? ` \u00b7 ${dbm(b.dbm)}` : ""}
                        </span>
                    </li>
                ))}
            </ul>
        </div>
    );
}

export function BackupsDialog() {
    return (
        <Dialog id="backupsDlg" class="small" open={app.dialog === "backups"} title="Backup frequencies" onClose={closeDialog}>
            {app.dialog === "backups" && <BackupsBody />}
        </Dialog>
    );
}
