// A performer's photo: taken with the phone's camera or picked from a file, the face framed with a
// box that can be dragged and resized, then encoded here as a JPEG that carries the box in a
// "qvl-frame:" comment and uploaded to the server.
import { useEffect, useRef, useState } from "preact/hooks";
import { refusalText, request } from "../api";
import { post, toast } from "../state";
import { type FormNote } from "./common";

const MAX_SIDE = 1024; // pixels on the long side of the uploaded picture
const QUALITY = 0.86;
const UPLOAD_TIMEOUT_MS = 60_000; // a slow phone link still gets there; a dead one gives up
const MIN_BOX = 0.08; // the smallest box side, as a fraction of the picture

// x, y, w, h as fractions of the picture.
export type Box = [number, number, number, number];

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// Returns the comment text that carries the face box.
export function frameComment(box: Box): string {
    return `qvl-frame:${box.map((v) => v.toFixed(4)).join(",")}`;
}

// Returns the JPEG with a comment segment holding `text` placed right after its start marker.
export function withComment(jpeg: Uint8Array, text: string): Uint8Array<ArrayBuffer> {
    const body = new TextEncoder().encode(text);
    const n = body.length + 2;
    const out = new Uint8Array(jpeg.length + 2 + n);
    out.set(jpeg.subarray(0, 2), 0);
    out.set([0xff, 0xfe, n >> 8, n & 0xff], 2);
    out.set(body, 6);
    out.set(jpeg.subarray(2), 6 + body.length);
    return out;
}

// Draws the picture at most MAX_SIDE wide or high and returns it as a JPEG with the box.
async function encode(img: HTMLImageElement, box: Box): Promise<Uint8Array<ArrayBuffer>> {
    const k = Math.min(1, MAX_SIDE / Math.max(img.naturalWidth, img.naturalHeight));
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.round(img.naturalWidth * k));
    canvas.height = Math.max(1, Math.round(img.naturalHeight * k));
    const ctx = canvas.getContext("2d");
    if (!ctx) throw new Error("this browser cannot draw the picture");
    ctx.drawImage(img, 0, 0, canvas.width, canvas.height);
    const blob = await new Promise<Blob | null>((done) => canvas.toBlob(done, "image/jpeg", QUALITY));
    if (!blob) throw new Error("this browser cannot make a JPEG");
    return withComment(new Uint8Array(await blob.arrayBuffer()), frameComment(box));
}

// Sends the photo; gives null on success, else the reason in words.
export async function uploadPhoto(addr: string, bytes: Uint8Array<ArrayBuffer>): Promise<string | null> {
    try {
        const jpeg = new Blob([bytes], { type: "image/jpeg" });
        const res = await request("POST", "/photo", { key: addr }, UPLOAD_TIMEOUT_MS, jpeg);
        return res.ok ? null : await refusalText(res);
    } catch {
        return "server not reachable, nothing changed";
    }
}

// A box centred on the picture, square on screen, a little under half its shorter side.
function startBox(w: number, h: number): Box {
    const side = Math.min(w, h) * 0.5;
    const bw = side / w;
    const bh = side / h;
    return [(1 - bw) / 2, Math.max(0, (1 - bh) / 2 - 0.08), bw, bh];
}

export function PhotoEditor({ addr, label, photo }: { addr: string; label: string; photo: string | null }) {
    const [src, setSrc] = useState<string | null>(null);
    const [box, setBox] = useState<Box>([0.25, 0.2, 0.5, 0.5]);
    const [note, setNote] = useState<FormNote>({ kind: "", text: "" });
    const [busy, setBusy] = useState(false);
    const [loaded, setLoaded] = useState(false);
    const imgRef = useRef<HTMLImageElement>(null);
    const stageRef = useRef<HTMLDivElement>(null);
    const drag = useRef<{ mode: "move" | "size"; x: number; y: number; start: Box } | null>(null);

    useEffect(() => () => {
        if (src) URL.revokeObjectURL(src);
    }, [src]);

    const pick = (file: File | undefined) => {
        if (!file) return;
        if (src) URL.revokeObjectURL(src);
        setNote({ kind: "", text: "" });
        setLoaded(false);
        setSrc(URL.createObjectURL(file));
    };
    const onLoad = () => {
        const img = imgRef.current;
        if (img) setBox(startBox(img.naturalWidth, img.naturalHeight));
        setLoaded(true);
        setNote({ kind: "", text: "Drag the box over the face; the corner handle sizes it." });
    };
    const onError = () => {
        setSrc(null);
        setNote({ kind: "error", text: "That file is not a picture this browser can open." });
    };

    const pointer = (mode: "move" | "size") => (e: PointerEvent) => {
        e.preventDefault();
        e.stopPropagation();
        (e.currentTarget as Element).setPointerCapture(e.pointerId);
        drag.current = { mode, x: e.clientX, y: e.clientY, start: box };
    };
    const onMove = (e: PointerEvent) => {
        const d = drag.current;
        const stage = stageRef.current;
        if (!d || !stage) return;
        const r = stage.getBoundingClientRect();
        const dx = (e.clientX - d.x) / r.width;
        const dy = (e.clientY - d.y) / r.height;
        const [x, y, w, h] = d.start;
        if (d.mode === "move") setBox([clamp(x + dx, 0, 1 - w), clamp(y + dy, 0, 1 - h), w, h]);
        else setBox([x, y, clamp(w + dx, MIN_BOX, 1 - x), clamp(h + dy, MIN_BOX, 1 - y)]);
    };
    const onUp = () => {
        drag.current = null;
    };
    const onKey = (e: KeyboardEvent) => {
        const step = 0.02;
        const moves: Record<string, [number, number]> = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
        const mv = moves[e.key];
        if (!mv) return;
        e.preventDefault();
        const [x, y, w, h] = box;
        if (e.shiftKey) setBox([x, y, clamp(w + mv[0], MIN_BOX, 1 - x), clamp(h + mv[1], MIN_BOX, 1 - y)]);
        else setBox([clamp(x + mv[0], 0, 1 - w), clamp(y + mv[1], 0, 1 - h), w, h]);
    };

    const save = async () => {
        const img = imgRef.current;
        if (!img || !loaded || busy) return;
        setBusy(true);
        setNote({ kind: "", text: "Sending\u2026" });
        let why: string | null;
        try {
            why = await uploadPhoto(addr, await encode(img, box));
        } catch (e) {
            why = e instanceof Error ? e.message : "the picture could not be made";
        }
        setBusy(false);
        if (why) {
            setNote({ kind: "error", text: `Photo not saved: ${why}` });
            return;
        }
        setSrc(null);
        setNote({ kind: "ok", text: "Photo saved. Every screen shows it at its next update." });
        toast(`Photo of ${label} saved`);
    };
    const remove = async () => {
        if (await post("/photo", { key: addr, clear: 1 }, "Photo")) setNote({ kind: "ok", text: "Photo removed." });
    };

    return (
        <div class="photo-edit">
            {src ? (
                <>
                    <div class="photo-stage" ref={stageRef} onPointerMove={onMove} onPointerUp={onUp} onPointerCancel={onUp}>
                        <img ref={imgRef} src={src} alt={`New photo of ${label}`} onLoad={onLoad} onError={onError} draggable={false} />
                        {loaded && (
                        <div
                            class="face-box"
                            role="slider"
                            tabIndex={0}
                            aria-label="Face box: arrow keys move it, Shift and arrow keys size it"
                            aria-valuetext={box.map((v) => `${Math.round(v * 100)}%`).join(" ")}
                            style={{ left: `${box[0] * 100}%`, top: `${box[1] * 100}%`, width: `${box[2] * 100}%`, height: `${box[3] * 100}%` }}
                            onPointerDown={pointer("move") as unknown as (e: Event) => void}
                            onKeyDown={onKey as unknown as (e: Event) => void}
                        >
                            <span class="face-size" onPointerDown={pointer("size") as unknown as (e: Event) => void} aria-hidden="true" />
                        </div>
                        )}
                    </div>
                    <div class="row">
                        <button type="button" class="btn-primary" id="photoSave" disabled={busy || !loaded} onClick={() => void save()}>
                            Save photo
                        </button>
                        <button type="button" class="btn" disabled={busy} onClick={() => setSrc(null)}>
                            Cancel
                        </button>
                    </div>
                </>
            ) : (
                <div class="row">
                    {photo && <img class="photo-now" src={photo} alt={`Photo of ${label}`} />}
                    <label class="btn file-btn">
                        Take photo
                        <input type="file" accept="image/*" capture="user" onChange={(e) => pick((e.currentTarget as HTMLInputElement).files?.[0])} />
                    </label>
                    <label class="btn file-btn">
                        Choose file
                        <input
                            type="file"
                            id="photoFile"
                            accept="image/jpeg,image/png,image/webp,image/*"
                            onChange={(e) => pick((e.currentTarget as HTMLInputElement).files?.[0])}
                        />
                    </label>
                    {photo && (
                        <button type="button" class="btn" onClick={() => void remove()}>
                            Remove photo
                        </button>
                    )}
                </div>
            )}
            <p class={`form-status ${note.kind}`} role="status">
                {note.text}
            </p>
        </div>
    );
}
