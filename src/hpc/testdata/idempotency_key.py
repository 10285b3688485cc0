#!/usr/bin/env python3
"""An independent encoder of job-specification idempotency keys.

Reads a JSON list of cases from stdin; each case holds every field of a
specification (or null for an absent one). Prints one key per line.
"""
import hashlib
import json
import sys

FIELDS = [  # name, omit when empty
    ("script", False), ("script_inline", True), ("partition", False), ("queue", True),
    ("scheduler_type", True), ("nodes", True), ("ntasks_per_node", True),
    ("cpus_per_task", True), ("gpus", True), ("gpu_type", True), ("memory", True),
    ("walltime_minutes", True), ("job_name", True), ("output_path", True),
    ("error_path", True), ("work_dir", True), ("environment", True), ("modules", True),
    ("dependency", True), ("array", True), ("qos", True), ("account", True),
    ("extra_args", True), ("native_options", True),
]


def sorted_map(m):
    return {k: m[k] for k in sorted(m, key=lambda k: k.encode("utf-8"))}


def document(case):
    if case is None:
        return {"spec": None, "runtime_options": None}
    spec = {}
    for name, omit in FIELDS:
        value = case.get(name)
        if omit and not value:
            continue
        if isinstance(value, dict):
            value = sorted_map(value)
        spec[name] = value
    return {"spec": spec, "runtime_options": sorted_map(case.get("runtime_options") or {})}


def go_json(value):
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text


for case in json.load(sys.stdin):
    data = go_json(document(case)).encode("utf-8")
    print(hashlib.sha256(data).hexdigest()[:32])
