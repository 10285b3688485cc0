#!/usr/bin/env python3
"""Writes the seed corpus of the platform_dispatch fuzz target into
fuzz/seeds/platform_dispatch/: Control stream messages in the protobuf wire
format (an Interaction one after "I:"), several to an input separated by
lines "--8<--". The encoder below
knows the few field numbers of proto/worker/v1/worker.proto it needs."""

import seedlib

CUT = seedlib.CUT


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(number, value):
    if isinstance(value, int):
        return varint(number << 3) + varint(value)
    if isinstance(value, str):
        value = value.encode()
    return varint(number << 3 | 2) + varint(len(value)) + value


def msg(*fields):
    return b"".join(field(n, v) for n, v in fields)


def map_field(number, entries):
    return [(number, msg((1, k), (2, v))) for k, v in entries.items()]


def stage(sid, name):
    return msg((1, sid), (2, name))


def pipeline(*stages):
    return msg((1, "p"), *[(4, s) for s in stages])


def run(**kw):
    fields = []
    numbers = {"run_id": 1, "project_id": 3, "user_id": 4, "workdir_name": 11,
               "runtime_bundle_dir": 15, "linux_username": 16, "project_workdir_name": 17,
               "run_workdir_name": 18, "workdir_mode": 19}
    maps = {"stage_attempt_ids": 21, "stage_workdir_names": 22}
    for key, value in kw.items():
        if key in maps:
            fields += map_field(maps[key], value)
        else:
            fields.append((numbers[key], value))
    return msg(*fields)


def dispatch(task_id, run_ctx=None, pipe=None, task_type="pipeline_run", mode=0, epoch=1):
    fields = [(1, task_id), (2, task_type)]
    if pipe is not None:
        fields.append((3, pipe))
    if run_ctx is not None:
        fields.append((4, run_ctx))
    if mode:
        fields.append((7, mode))
        fields.append((8, msg((1, "pf-1"), (5, "nonce"))))
    fields += [(15, epoch), (16, "token-" + task_id)]
    return msg((3, msg(*fields)))


def control(task_id, action):
    return msg((4, msg((1, task_id), (2, action))))


ENV_PROMPT = msg((5, msg((1, "req-1"))))


def nudge(task_id, text):
    return b"I:" + msg((2, msg((1, task_id), (2, text), (3, "r9"), (4, "n-1"))))

SEEDS = {
    "00": dispatch("t1", run(run_id="r1", user_id="alice", workdir_name="proj"),
                   pipeline(stage("s1", "align"), stage("s2", "call"))),
    "01": dispatch("t2", run(run_id="r2", user_id="bob", project_id="p1",
                             workdir_mode="isolated_v1", run_workdir_name="runs/p1/r2",
                             project_workdir_name="p1", stage_attempt_ids={"s1": "a1"}),
                   pipeline(stage("s1", "align"))),
    "02": dispatch("t3", run(run_id="../r3", user_id="../../outside", workdir_name="../../..",
                             runtime_bundle_dir="../../bundle",
                             stage_workdir_names={"s1": "/etc", "s2": "../../x"}),
                   pipeline(stage("s1", "a"), stage("s2", "b"))),
    "03": CUT.join([dispatch("t4", None, pipeline(stage("s", "s"))),
                    dispatch("t5", run(run_id="r5", user_id="  "), pipeline()),
                    dispatch("t6", run(run_id="r6", user_id="u\u202e"), pipeline()),
                    dispatch("", run(run_id="r7", user_id="u"), pipeline()),
                    dispatch("t8", run(run_id="r8", user_id="u"), pipeline(), task_type="shell")]),
    "04": CUT.join([dispatch("t9", run(run_id="r9", user_id="carol"), pipeline(stage("s", "s"))),
                    dispatch("t9", run(run_id="r9", user_id="carol"), pipeline(stage("s", "s"))),
                    dispatch("t9", run(run_id="other", user_id="carol"), pipeline()),
                    nudge("t9", "look at the logs"), control("t9", 3), ENV_PROMPT]),
    "05": CUT.join([dispatch("t10", run(run_id="r10", user_id="dave"), pipeline(), mode=1),
                    dispatch("t11", run(run_id="r11", user_id="dave"), pipeline(), mode=2),
                    control("t10", 3)]),
}


def main():
    seedlib.write_seeds("platform_dispatch", SEEDS)


if __name__ == "__main__":
    main()
