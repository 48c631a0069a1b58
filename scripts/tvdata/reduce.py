#!/usr/bin/env python3
"""Builds the shipped TV station and ZIP centroid tables from the raw public files in raw/.

Writes, into the folder given (default: resources/tvdata of this tree):
  tv_stations.csv.gz   callsign,service,rf_chan,lat,lon,erp_kw  (RF channels 14 to 36 only)
  zip_centroids.csv.gz zip,lat,lon                              (every Census ZCTA)
  meta.json            build_date, source, rows and a note on what the tables leave out

Stations: every full-power station of the 2026 licensed list (service DTV), plus, from the 2017
post-repack parameters, the extra sites of distributed-transmission stations (DTS) and the
stations the 2026 list does not hold (Class A stations, territories, stations that changed call
sign since): "-CD"/"-CA"/"-LD"/"-LP"/"-D" call signs as DCA, the rest as DTV. Every row is one
real row of a source file; none is made up. Low-power and translator stations after the repack
are in none of the sources, so the table holds none.

Output is deterministic: same inputs, same bytes (gzip without name or time stamp).
Standard library only. Run: python3 scripts/tvdata/reduce.py [out_dir]
"""

import csv
import gzip
import io
import json
import math
import sys
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
RAW = HERE / "raw"
DEFAULT_OUT = HERE.parent.parent / "resources" / "tvdata"

POST_AUCTION = RAW / "fcc_post_auction_technical_parameters_2017.csv.gz"
FULL_POWER = RAW / "fcc_tvq_fullpower_licensed_2026-04.txt.gz"
ZCTA = RAW / "2022_Gaz_zcta_national.zip"
ZCTA_MEMBER = "2022_Gaz_zcta_national.txt"

# The date of the newest source (the 2026 full-power list), so a rebuild gives the same bytes.
BUILD_DATE = "2026-04-19"
SOURCE = (
    "FCC TV Query full-power licensed stations (2026-04); FCC post-auction technical parameters "
    "(2017) for Class A stations, DTS sites and ERP; US Census 2022 ZCTA gazetteer"
)
LOW_POWER_NOTE = (
    "No current low-power (LPD) or digital translator (DRT) stations: no post-repack table of "
    "them was available, so the low-power switch finds none."
)

CH_LO, CH_HI = 14, 36
CLASS_A_SUFFIXES = ("CD", "CA", "LD", "LP", "D")


def _text(path):
    """The UTF-8 text of a gzip file, without a byte-order mark."""
    return gzip.decompress(path.read_bytes()).decode("utf-8-sig")


def _dms(value, positive_is):
    """Decimal degrees of a DDDMMSS integer text; `positive_is` is the sign of a positive one."""
    number = int(value)
    whole = abs(number)
    deg = whole // 10000 + (whole // 100 % 100) / 60.0 + (whole % 100) / 3600.0
    return deg * positive_is if number >= 0 else -deg * positive_is


def _num(value):
    """The shortest exact decimal text of a float, always with a decimal point (44.0)."""
    return repr(float(value))


def _post_auction():
    """Rows of the 2017 post-repack table: dicts with fac, call, ch, lat, lon, erp."""
    rows = []
    for row in csv.DictReader(io.StringIO(_text(POST_AUCTION))):
        rows.append(
            {
                "fac": row["FacID"].strip(),
                "call": row["Call"].strip(),
                "ch": int(row["Ch"]),
                "lat": _dms(row["Lat"], 1.0),  # north positive
                "lon": _dms(row["Lon"], -1.0),  # west positive in the file; negative means east
                "erp": float(row["ERP"]) if row["ERP"].strip() else 0.0,
            }
        )
    return rows


def _full_power():
    """Rows of the 2026 full-power licensed list: dicts with call, ch, lat, lon."""
    rows = []
    reader = csv.DictReader(io.StringIO(_text(FULL_POWER)), delimiter="|")
    for row in reader:
        rows.append(
            {
                "call": row["callsign"].strip(),
                "ch": int(row["channel"]),
                "lat": float(row["lat"]),
                "lon": float(row["lon"]),
            }
        )
    return rows


def _km(lat1, lon1, lat2, lon2):
    """Great-circle distance in km (haversine, sphere of 6371 km)."""
    p1, p2 = math.radians(lat1), math.radians(lat2)
    a = (
        math.sin((p2 - p1) / 2) ** 2
        + math.cos(p1) * math.cos(p2) * math.sin(math.radians(lon2 - lon1) / 2) ** 2
    )
    return 2 * 6371.0 * math.asin(min(1.0, math.sqrt(a)))


def stations():
    """The reduced station rows: (callsign, service, rf_chan, lat, lon, erp_kw)."""
    old = _post_auction()
    new = _full_power()
    by_call = {}
    for row in old:
        by_call.setdefault(row["call"], []).append(row)
    by_fac = {}
    for row in old:
        by_fac.setdefault(row["fac"], []).append(row)

    out = []
    new_calls = set()
    for row in new:
        new_calls.add(row["call"])
        same = [o for o in by_call.get(row["call"], []) if o["ch"] == row["ch"]]
        # ERP from the 2017 row of the same call sign and channel nearest to this site.
        erp = 0.0
        if same:
            erp = min(same, key=lambda o: _km(row["lat"], row["lon"], o["lat"], o["lon"]))["erp"]
        out.append((row["call"], "DTV", row["ch"], row["lat"], row["lon"], erp))
        # The other sites of a DTS station still on the same channel.
        if same:
            facs = {o["fac"] for o in same}
            for fac in sorted(facs):
                sites = by_fac[fac]
                if len(sites) < 2:
                    continue
                for o in sites:
                    if o["ch"] == row["ch"]:
                        out.append((o["call"], "DTS", o["ch"], o["lat"], o["lon"], o["erp"]))

    for fac, sites in sorted(by_fac.items()):
        if sites[0]["call"] in new_calls:
            continue
        suffix = sites[0]["call"].rpartition("-")[2] if "-" in sites[0]["call"] else ""
        service = "DCA" if suffix in CLASS_A_SUFFIXES else "DTV"
        if len(sites) > 1:
            service = "DTS"
        for o in sites:
            out.append((o["call"], service, o["ch"], o["lat"], o["lon"], o["erp"]))

    seen = set()
    rows = []
    for call, service, ch, lat, lon, erp in out:
        if not CH_LO <= ch <= CH_HI:
            continue
        lat, lon = round(lat, 6), round(lon, 6)
        key = (call, service, ch, lat, lon)
        if key in seen:
            continue
        seen.add(key)
        rows.append((call, service, ch, lat, lon, erp))
    rows.sort(key=lambda r: (r[0], r[2], r[1], r[3], r[4]))
    return rows


def zips():
    """The ZIP centroid rows: (zip, lat, lon), in ZIP order."""
    with zipfile.ZipFile(ZCTA) as archive:
        text = archive.read(ZCTA_MEMBER).decode("utf-8")
    lines = text.splitlines()
    header = [field.strip() for field in lines[0].split("\t")]
    at = {name: i for i, name in enumerate(header)}
    rows = []
    for line in lines[1:]:
        fields = [field.strip() for field in line.split("\t")]
        if len(fields) < len(header):
            continue
        geoid = fields[at["GEOID"]]
        if len(geoid) != 5 or not geoid.isdigit():
            continue
        rows.append((geoid, float(fields[at["INTPTLAT"]]), float(fields[at["INTPTLONG"]])))
    rows.sort()
    return rows


def _csv_gz(header, rows):
    """Gzip bytes of CSV text with CR LF line ends, quoted only where needed, no time stamp."""
    buf = io.StringIO()
    writer = csv.writer(buf, lineterminator="\r\n")
    writer.writerow(header)
    for row in rows:
        writer.writerow([_num(v) if isinstance(v, float) else v for v in row])
    return gzip.compress(buf.getvalue().encode("utf-8"), compresslevel=9, mtime=0)


def main(argv):
    out = Path(argv[1]) if len(argv) > 1 else DEFAULT_OUT
    out.mkdir(parents=True, exist_ok=True)
    station_rows = stations()
    zip_rows = zips()
    header = ("callsign", "service", "rf_chan", "lat", "lon", "erp_kw")
    (out / "tv_stations.csv.gz").write_bytes(_csv_gz(header, station_rows))
    (out / "zip_centroids.csv.gz").write_bytes(_csv_gz(("zip", "lat", "lon"), zip_rows))
    services = {}
    for row in station_rows:
        services[row[1]] = services.get(row[1], 0) + 1
    meta = {
        "build_date": BUILD_DATE,
        "source": SOURCE,
        "rows": len(station_rows),
        "services": dict(sorted(services.items())),
        "zip_rows": len(zip_rows),
        "low_power_rows": 0,
        "note": LOW_POWER_NOTE,
    }
    (out / "meta.json").write_text(json.dumps(meta, indent=2) + "\n", encoding="utf-8")
    print(f"{len(station_rows)} stations {meta['services']}, {len(zip_rows)} ZIPs -> {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
