// The replies the pages read, as the server sends them. The fetchers hand them over typed (see
// readReply); the shapes are not checked on the way in, so a reader still checks each value it
// cannot do without, and falls back to a default when it is missing or of another kind.
import { isObj } from "./util";

// A reading the gear may not give: a number, or "N/A".
export type Reading = number | string;

// One channel of a unit. Members after `online` are sent only when the gear has them.
export interface CardReply {
    name: string;
    frequency: string; // "507.150 MHz", or "---.--- MHz" when unknown
    rf_level: number | null; // 0 to 100; null: no transmitter or no RF meter
    rf_dbm?: number | null;
    audio_level: number | null; // 0 to 100 (0 is -50 dBFS, 100 is 0 dBFS) unless audio_raw
    audio_raw?: true; // audio_level is a plain percentage
    battery: Reading; // bars 0 to 5
    battery_runtime?: Reading; // minutes; 65533 and above mean "being worked out"
    battery_type?: string;
    q_level: Reading; // quality: 0-5 bars, or 0-100 % on Sennheiser gear
    online: boolean;
    antenna?: string; // two letters, "XX" when neither antenna receives
    iem?: boolean;
    on_air?: boolean;
    tx?: boolean;
    tx_power?: string;
    showlink?: number | null;
    interference?: boolean;
    detected?: string;
    charge_percent?: number | null;
    charge_status?: string;
    time_to_full?: number;
    squelch?: string;
    warnings?: unknown; // as the gear reports them
    rf?: unknown; // the RF monitor's report for this frequency
    tv_occupied?: boolean;
    tv_channel?: number;
    flags?: string[]; // "rf", "clip", "batt", "rfint", "tv"
    last_seen?: number; // seconds since the epoch
}

// One unit: its channels by number ("1", "2", ...).
export interface DeviceReply {
    ip: string;
    model: string;
    device_id: string;
    cid?: string;
    serial?: string;
    vendor?: string; // "Sennheiser" on Sennheiser gear
    online: boolean;
    channels: Record<string, CardReply>;
}

// The shared card view, as stored and sent by the server (model.ts reads it into a View).
export interface ViewReply {
    hidden: string[];
    order: string[];
    size: string;
    sortMode: string;
    type: string[];
    free: Record<string, [number, number]>;
    acks: Record<string, number>;
}

// The line check: `started`, `min_audio` and `pending` only while it runs.
export interface LineCheckReply {
    active: boolean;
    started?: number | null;
    min_audio?: number;
    passed: string[];
    pending?: string[];
    ended: { how: string; ts: number } | null;
}

export interface SceneRef {
    name: string | null;
    n: number | null;
}

// One backend that polls live gear: its counts, or the error that stopped it.
export interface BackendReply {
    name: string;
    error?: string;
    configured?: boolean;
    connected?: number;
    devices?: number;
    found?: number;
    needs_pass?: boolean;
    bad_pass?: boolean;
    has_pass?: boolean;
}

export interface PairRequestReply {
    id: string;
    name: string;
    ip: string;
    code: string;
    scopes: string[];
}

export interface PairedAppReply {
    id: string;
    name: string;
    ip: string;
    scopes: string[];
}

export interface StoreDamageReply {
    file: string;
    moved_to: string | null;
    problem: string;
}

export interface Thresholds {
    rf: number;
    clip: number;
    batt: number;
    backup_dbm: number;
}

// The annotations that change seldom. The server leaves them out ("static_same": true) while
// the `rev` the page asks with is still its `static_rev`; the page then uses the ones it has.
export interface StaticReply {
    labels: Record<string, string>; // card address -> name
    colors: Record<string, string>; // card address -> tape colour
    groups: Record<string, string>;
    consolech: Record<string, number>;
    iemlinks: Record<string, unknown>;
    photos: Record<string, number>; // photo key (safeKey of the address) -> stamp
    backups: unknown[]; // BackupRow each
    patches: Record<string, unknown>;
    location: Record<string, unknown>;
    tv_occupied: unknown[];
    tv_available: boolean;
}

// GET /status.
export interface StatusReply extends Partial<StaticReply> {
    devices: Record<string, DeviceReply>; // by IP address, in the server's order
    frames: Record<string, number[]>; // photo key -> face box [w, h, x, y, bw, bh]
    host: boolean; // the caller is the Quorvel computer itself
    host_label: string;
    accent: string; // "#rrggbb", or "" for the standard colour
    codename: string;
    chat: { last: number };
    dirty: boolean;
    static_rev: number;
    view: ViewReply;
    allow_remote: boolean;
    current_scene: SceneRef;
    current_file: string | null; // the whole path on the Quorvel computer, else the file name
    linecheck: LineCheckReply;
    demo: boolean;
    now: number; // the server's clock, seconds since the epoch
    thresholds: Thresholds;
    rf_present: boolean;
    rf_backend: string;
    rf_status: string;
    version: string;
    backends: BackendReply[];
    native_alerts: boolean;
    startup_prompt: boolean;
    write_names: boolean;
    audio: boolean;
    country: Record<string, unknown>;
    // Only to the Quorvel computer itself:
    pair_pending?: PairRequestReply | null;
    paired_apps?: PairedAppReply[];
    rf_net?: string;
    store_damage?: StoreDamageReply[];
    // Only when the statics are left out.
    static_same?: true;
}

// GET /meters: card address -> [audio level, RF level, dBm or null], online channels only.
export type MetersReply = Record<string, [number, number, number | null]>;

// GET /history: card address -> samples, oldest first.
export interface HistoryPoint {
    t: number;
    rf: number | null;
    af: number | null;
    batt: Reading | null; // bars as text ("3"), or "N/A"
    flags: string; // comma-separated
    name: string;
}
export type HistoryReply = Record<string, HistoryPoint[]>;

// GET /eventlog: newest first.
export interface EventReply {
    t: number;
    key: string; // card address
    name: string; // the gear's name for the channel
    label: string; // the operator's name, "" when none
    kind: "bad" | "ok";
    msg: string;
}
export interface EventLogReply {
    events: EventReply[];
    mins: number;
}

// GET /snapshots: the scene index by name, and who owns the scene set.
export interface SceneEntryReply {
    n?: number | null;
    hidden?: number;
    ts?: number;
}
export interface SnapshotsReply {
    snapshots: Record<string, SceneEntryReply>;
    view: ViewReply;
    current: SceneRef;
    allow_remote: boolean;
    owner: string; // "manual", "console" or "streamdeck"
}

// GET /chat?since=id
export interface ChatMessageReply {
    id: number;
    ts: number;
    from: string;
    host: boolean;
    text: string;
}
export interface ChatReply {
    messages: ChatMessageReply[];
    last: number;
}

// GET /net
export interface AdapterReply {
    name: string;
    ip: string;
    wired: boolean;
    kind: string; // "wired", "wifi", "virtual"
}
export interface NetReply {
    ips: string[];
    prefixes: Record<string, number>;
    adapters: AdapterReply[];
    preferred: string;
    gear_ip: string;
    device_ip: string;
    phone_ip: string;
    needs_choice: boolean;
    host_label: string;
    port: number;
    qr_ip: string;
    token?: string; // to the Quorvel computer only
}

// GET /net/firewall: {} where the system has no such firewall.
export interface FirewallReply {
    ok?: boolean;
    blocked?: string[];
    missing?: string[];
}

// GET /host/label
export interface HostLabelReply {
    name: string;
    default: string;
}

// GET /diag/report
export interface DiagReply {
    text: string;
    to: string;
}

// GET /startup?consume=1
export interface StartupReply {
    pending: boolean;
    name?: string;
    scenes?: number;
    labels?: number;
    dirty?: boolean;
    when?: string | null;
    enabled?: boolean;
}

// The replies of the changes the page sends (POST); each holds only what it may. POST
// /thresholds answers with the thresholds kept.
export interface ChangeReply extends Partial<Thresholds> {
    ok?: number | boolean;
    error?: string;
    cancelled?: number | boolean;
    path?: string; // the file saved or opened
    reason?: string; // POST /report/send: a word for what happened
    view?: ViewReply; // POST /view
    linecheck?: LineCheckReply; // POST /linecheck/start and /stop
    demo?: boolean; // POST /toggle
    native_alerts?: boolean; // POST /notify/allow
    removed?: number; // POST /devices/purge
    enabled?: boolean; // POST /startup/prompt
    name?: string; // POST /host/label
    last?: number; // POST /chat/send
    message?: ChatMessageReply; // POST /chat/send
    device_ip?: string; // POST /net/setup
    qr_ip?: string; // POST /net/setup
    delivered?: number; // POST /ui/command: how many host pages were told
    sent?: boolean; // POST /label: the name was written to the receiver
    groups?: Record<string, string>; // POST /group: every card's group
    consolech?: Record<string, number>; // POST /consolech: every card's console channel
}

// The venue location record (GET /location, POST /location).
export interface LocationRecord {
    zip: string;
    lat: number | null;
    lon: number | null;
    radius_km: number;
    unit: string; // "mi" or "km"
    low_power: boolean;
    country: string;
    hd: boolean;
}
export interface LocationReply {
    ok?: number;
    error?: string;
    location: LocationRecord;
    resolved?: boolean; // POST: the place has coordinates
    tv_available: boolean;
    occupied: number[];
    stations?: Array<{ ch: number; callsign: string; km: number }>; // behind `occupied`
}
// POST /tv/prefs
export interface TvPrefsReply {
    ok?: number;
    radius_km: number;
    unit: string;
    low_power: boolean;
    occupied: number[];
}
// What clients see of a country code (POST /country, /status "country").
export interface CountryReply {
    country: string;
    name: string;
    model: string; // "open" or "licensed"
    coordinate: boolean; // frequencies may be proposed there
    tv: string | null; // "us" where the US TV data applies
}
// GET /tv/status
export interface TvStatusReply {
    available: boolean;
    meta: { build_date?: string; source?: string; rows?: number; low_power_rows?: number; note?: string };
}
// GET /rf/scan: the spectrum overview with the TV channels occupied around the venue.
export interface RfScanReply {
    present: boolean;
    backend?: string;
    status?: string;
    overview?: { band: [number, number]; lo: number; hi: number; pts: Array<[number, number]> } | null;
    band: [number, number];
    tv: Array<{ ch: number; lo: number; hi: number }>;
    tv_available: boolean;
    location_set: boolean;
}

// A backup frequency as /status reports it: why it is unsafe ("interference", "intermod",
// "rf_hot" or null), whether it is at risk (also inside a TV channel on the air), the level
// measured there and the TV channel it sits in when that one is on the air.
export interface BackupRow {
    mhz: number;
    why: string | null;
    risk: boolean;
    dbm: number | null;
    tv_channel: number | null;
}
export function isBackupRow(x: unknown): x is BackupRow {
    return isObj(x) && typeof x.mhz === "number";
}
// GET /rf/suggest: frequencies for one channel, or the reason there are none.
export interface SuggestReply {
    ok: boolean;
    reason?: string; // no frequency for this channel
    need_location?: boolean;
    no_tvdata?: boolean;
    model?: string;
    family?: string | null;
    current_mhz?: number;
    suggestions?: Array<{ hz: number; mhz: number; dbm?: number | null }>;
    coordinate?: boolean;
    licensed_note?: string;
    disclaimer?: string;
}
// GET /backups and POST /backups
export interface BackupsReply {
    backups: Array<{ mhz: number }>;
}

// The JSON body of a reply as the server sends it: an object typed as `T`, or null when the body
// is not a JSON object. Throws as res.json() does when the body cannot be read.
export async function readReply<T extends object>(res: Response): Promise<T | null> {
    const j: unknown = await res.json();
    return isObj(j) ? (j as T) : null;
}
