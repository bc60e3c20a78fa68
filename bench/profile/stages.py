#!/usr/bin/env python3
"""One frame's instructions by stage, from a callgrind file of bench_view.

    stages.py CALLGRIND_FILE FRAMES

Stages are inclusive costs of the functions where each begins, minus the
stages nested in them; the names are Mesa 22.3's (llvmpipe, the draw module,
the state tracker and vbo). Without Mesa's symbols only the totals mean
anything: run under bench/profile/with-mesa.sh.
"""
import collections
import re
import sys


def parse(path):
    """Self cost per function, call costs per caller and callee, objects."""
    names, objects = {}, {}
    self_cost = collections.Counter()
    calls = collections.defaultdict(collections.Counter)
    object_of = {}
    fn = cfn = obj = None
    after_calls = False

    def name(table, token):
        m = re.match(r"\((\d+)\)(?: (.*))?$", token)
        if not m:
            return token
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table[m.group(1)]

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("ob="):
                obj = name(objects, line[3:])
            elif line.startswith("cob="):
                name(objects, line[4:])
            elif line.startswith("fn="):
                fn = name(names, line[3:])
                object_of.setdefault(fn, obj)
            elif line.startswith("cfn="):
                cfn = name(names, line[4:])
            elif line.startswith("calls="):
                after_calls = True
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                fields = line.split()
                if len(fields) < 2:
                    continue
                cost = int(fields[-1])
                if after_calls:
                    calls[fn][cfn] += cost
                    after_calls = False
                else:
                    self_cost[fn] += cost
    return self_cost, calls, object_of


def main():
    path, frames = sys.argv[1], int(sys.argv[2])
    self_cost, calls, object_of = parse(path)
    total = sum(self_cost.values())
    known = set(self_cost) | set(calls)

    def inclusive(short):
        fns = [f for f in known
               if f == short or f.startswith(short + "(") or f.endswith("::" + short + "()")]
        return sum(self_cost[f] + sum(c for g, c in calls[f].items() if g != f) for f in fns)

    ours = sum(c for f, c in self_cost.items() if "bench_view" in (object_of.get(f) or ""))
    draw, flush = inclusive("testApp::draw"), inclusive("vbo_exec_vtx_flush")
    st, lp_draw, draw_vbo = (inclusive("st_draw_gallium_multimode"),
                             inclusive("llvmpipe_draw_vbo"), inclusive("draw_vbo"))
    setup = inclusive("lp_setup_draw_arrays")
    lines, triangles = inclusive("lp_setup_line"), inclusive("triangle_both")
    raster = inclusive("rasterize_scene")
    shade = inclusive("lp_rast_shade_quads_mask") + inclusive("lp_rast_shade_tile")
    clear = (inclusive("lp_rast_clear_color") + inclusive("lp_rast_clear_zstencil")
             + inclusive("llvmpipe_clear"))
    swap, lp_flush = inclusive("glutSwapBuffers"), inclusive("llvmpipe_flush")
    update = inclusive("of::runner::idle_cb")
    rows = [
        ("our code (view, ofRect, ofLine, ofSetColor, runner), self", ours),
        ("GL API entry, dispatch and vbo (Begin, End, Vertex, Color)", draw - flush - ours),
        ("state tracker and state validation", st - draw_vbo),
        ("draw module (fetch, vertex shading, emit, per-draw set-up)", draw_vbo - setup),
        ("llvmpipe set-up and binning: lines", lines),
        ("llvmpipe set-up and binning: triangles", triangles),
        ("llvmpipe set-up and binning: other", setup - lines - triangles),
        ("rasterisation (edge tests, tile walking)", raster - shade - clear + inclusive("llvmpipe_clear")),
        ("fragment shading (JIT code, blending)", shade),
        ("clear (colour and depth)", clear),
        ("swap: flush and copy to the X server (client side)", swap - lp_flush),
    ]
    rest = total - sum(v for _, v in rows)
    rows.append(("the rest (update pass %.2f M, GLUT, X events)" % (update / frames / 1e6), rest))
    print("%.2f million instructions a frame" % (total / frames / 1e6))
    print("| stage | M instructions a frame | share |")
    print("|---|---:|---:|")
    for label, value in rows:
        print("| %s | %.2f | %.1f %% |" % (label, value / frames / 1e6, 100.0 * value / total))
    print()
    print("| function (self) | M a frame | share |")
    print("|---|---:|---:|")
    for f, c in self_cost.most_common(15):
        where = (object_of.get(f) or "?").split("/")[-1]
        print("| %s (%s) | %.2f | %.1f %% |" % (f, where, c / frames / 1e6, 100.0 * c / total))


if __name__ == "__main__":
    main()
