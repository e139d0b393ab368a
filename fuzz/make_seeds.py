#!/usr/bin/env python3
"""Writes the hand-made seeds of the geometry fuzz targets into corpus/<target>/seed_*.

Each seed is a small, valid geometry in the byte layout GeometryFuzzInput.h decodes, so
that fuzzing starts from inputs every pass accepts. Inputs that once broke a target are
kept next to them under other names and are not touched by this script.
Run from any directory: python3 fuzz/make_seeds.py
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))

# GL modes
POINTS, LINES, LINE_LOOP, LINE_STRIP, TRIANGLES, TRIANGLE_STRIP, TRIANGLE_FAN, QUADS, QUAD_STRIP, POLYGON = range(10)
# Bindings
OFF, OVERALL, PER_SET, PER_PRIM, PER_VERTEX = range(5)
# Array kinds (GeometryFuzzInput.h makeArray)
VEC3, VEC2, VEC4, VEC3D, VEC2D, VEC4D, FLOAT, DOUBLE, VEC4UB = range(9)
# Optional attribute mask bits
NORMALS, COLORS, SECONDARY, FOG, TEX0, TEX1, ATTRIB1, VERTEX_INDICES = (1 << i for i in range(8))


def coord(v):
    """A grid coordinate in [-4, 4], step 0.5."""
    s = int(round(v * 2)) + 8
    assert 0 <= s <= 16
    return [s]


def small(v):
    """ByteReader::integer / index: a small non-negative value below the range."""
    assert 0 <= v < 256
    return [0, v]


def vertices(points, kind_byte=0):
    out = [kind_byte, len(points)]
    for p in points:
        for c in p:
            out += coord(c)
    return out


def draw_arrays(mode, first, count):
    return [0, mode] + small(first) + small(count)


def draw_array_lengths(mode, first, lengths):
    out = [1, mode] + small(first) + [len(lengths)]
    for n in lengths:
        out += small(n)
    return out


def draw_elements(width, mode, indices):
    kind = {1: 2, 2: 3, 4: 4}[width]
    out = [kind, mode, len(indices)]
    for i in indices:
        out += small(i)
    return out


def float_values(values):
    out = []
    for v in values:
        out += coord(v)
    return out


def int_values(values):
    """Integer components: value v as v * 8 / 8 (ScalarValue reads int8 / 8)."""
    out = []
    for v in values:
        assert -16 <= v <= 15
        out += [0, (v * 8) & 0xFF]
    return out


def attribute(kind, values, binding, indices=None):
    """An attribute with one element per vertex (values: its components, flat) and
    optionally an index array of one UInt per vertex."""
    encoded = int_values(values) if kind == VEC4UB else float_values(values)
    out = [kind, 0] + encoded + [binding]
    if indices is None:
        out += [1]
    else:
        out += [0, 0, 2]  # index array: size as vertices, UInt kind
        for i in indices:
            out += small(i)
    return out


def geometry(points, sets, mask=0, attributes=()):
    out = vertices(points) + [len(sets)]
    for s in sets:
        out += s
    out += [mask]
    for a in attributes:
        out += a
    return bytes(out)


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "seed_" + name), "wb") as f:
        f.write(data)


SQUARE = [(0, 0, 0), (2, 0, 0), (2, 2, 0), (0, 2, 0)]
CONCAVE = [(0, 0, 0), (2, 0, 0), (2, 2, 0), (1, 1, 0), (0, 2, 0)]
STAR = [(0, 2, 0), (1.5, -2, 0), (-2, 0.5, 0), (2, 0.5, 0), (-1.5, -2, 0)]
OVERLAP = SQUARE + [(1, 1, 0), (3, 1, 0), (3, 3, 0), (1, 3, 0)]
GRID = [(x, y, (x * y) % 2 * 0.5) for y in range(3) for x in range(3)]
GRID_TRIANGLES = []
for y in range(2):
    for x in range(2):
        a = y * 3 + x
        GRID_TRIANGLES += [a, a + 1, a + 4, a, a + 4, a + 3]
STRIP = [(x // 2, x % 2, 0) for x in range(8)]
CUBE = [(x, y, z) for z in (0, 1) for y in (0, 1) for x in (0, 1)]
CUBE_QUADS = [0, 2, 3, 1, 4, 5, 7, 6, 0, 1, 5, 4, 2, 6, 7, 3, 0, 4, 6, 2]  # open at +x


def uv_of(points):
    out = []
    for p in points:
        out += [p[0] * 0.5, p[1] * 0.5]
    return out


def main():
    # tessellator: settings byte (type, winding, boundary), extra byte, geometry.
    write("tessellator", "concave_polygon", bytes([2, 0]) + geometry(CONCAVE, [draw_arrays(POLYGON, 0, 5)]))
    write("tessellator", "star_every_primitive_texcoords", bytes([1, 2]) + geometry(
        STAR, [draw_elements(2, POLYGON, [0, 1, 2, 3, 4])], TEX0, [attribute(VEC2, uv_of(STAR), PER_VERTEX)]))
    write("tessellator", "overlap_whole_nonzero", bytes([0 + 3 * 1, 4]) + geometry(
        OVERLAP, [draw_arrays(POLYGON, 0, 4), draw_arrays(POLYGON, 4, 4)], TEX0 | COLORS,
        [attribute(VEC4UB, [0] * 32, PER_VERTEX), attribute(VEC2, uv_of(OVERLAP), PER_VERTEX)]))
    write("tessellator", "overlap_whole_boundary", bytes([0x80, 8]) + geometry(
        OVERLAP, [draw_elements(1, QUADS, [0, 1, 2, 3, 4, 5, 6, 7])]))
    write("tessellator", "strips_every_primitive", bytes([1, 0]) + geometry(
        STRIP, [draw_arrays(TRIANGLE_STRIP, 0, 8), draw_array_lengths(QUAD_STRIP, 0, [4, 4])], NORMALS,
        [attribute(VEC3, [0, 0, 1] * 8, PER_VERTEX)]))

    # smoothing: settings byte, geometry.
    write("smoothing", "grid_triangles", bytes([0]) + geometry(GRID, [draw_elements(1, TRIANGLES, GRID_TRIANGLES)]))
    write("smoothing", "strip_and_fan", bytes([3]) + geometry(
        STRIP, [draw_arrays(TRIANGLE_STRIP, 0, 8), draw_arrays(TRIANGLE_FAN, 0, 4)]))
    write("smoothing", "cube_quads", bytes([0]) + geometry(CUBE, [draw_elements(4, QUADS, CUBE_QUADS)]))

    # tangent_space: settings byte (unit), geometry with texture coordinates.
    write("tangent_space", "grid_uv", bytes([0]) + geometry(
        GRID, [draw_elements(2, TRIANGLES, GRID_TRIANGLES)], TEX0, [attribute(VEC2, uv_of(GRID), PER_VERTEX)]))
    write("tangent_space", "strip_uv_normals", bytes([4]) + geometry(
        STRIP, [draw_arrays(TRIANGLE_STRIP, 0, 8), draw_array_lengths(TRIANGLE_FAN, 0, [4, 4])], NORMALS | TEX0,
        [attribute(VEC3, [0, 0, 1] * 8, PER_VERTEX), attribute(VEC2, uv_of(STRIP), PER_VERTEX)]))
    write("tangent_space", "quads_unit1", bytes([1]) + geometry(
        CUBE, [draw_elements(1, QUADS, CUBE_QUADS)], TEX1, [attribute(VEC3, [0.5] * 24, PER_VERTEX)]))

    # edge_collector: settings byte, geometry.
    write("edge_collector", "grid", bytes([2]) + geometry(GRID, [draw_elements(1, TRIANGLES, GRID_TRIANGLES)]))
    write("edge_collector", "open_cube", bytes([6]) + geometry(CUBE, [draw_elements(2, QUADS, CUBE_QUADS)]))
    write("edge_collector", "strip_extra", bytes([1]) + geometry(STRIP, [draw_arrays(TRIANGLE_STRIP, 0, 8)])
          + bytes([2] + small(0) + small(2) + small(4) + small(1) + small(3) + small(5)))

    # primitive_set: settings byte, geometry, begin/vertex/end calls.
    every_mode = [draw_elements(4, m, list(range(7))) for m in range(10)]
    write("primitive_set", "every_mode_uint", bytes([1]) + geometry(STRIP, every_mode) + bytes([0]))
    write("primitive_set", "ranges", bytes([0]) + geometry(
        STRIP, [draw_arrays(TRIANGLE_STRIP, 0, 6), draw_arrays(TRIANGLE_STRIP, 1, 5), draw_array_lengths(TRIANGLES, 0, [3, 3]),
                draw_elements(2, QUAD_STRIP, [0, 1, 2, 3, 4, 5, 6]), draw_elements(1, LINES, [0, 1, 2])]) + bytes([0]))
    write("primitive_set", "begin_end", bytes([0]) + geometry(SQUARE, []) + bytes(
        [6, 0, TRIANGLE_FAN, 100, 0, 1, 100, 0, 2, 100, 0, 3, 230]))

    # functor: options byte, geometry, begin/vertex/end calls.
    write("functor", "every_mode", bytes([0]) + geometry(STRIP, [draw_arrays(m, 0, 8) for m in range(10)]) + bytes([0]))
    write("functor", "vertex_indices", bytes([0]) + geometry(
        SQUARE, [draw_arrays(QUADS, 0, 4), draw_array_lengths(TRIANGLE_STRIP, 0, [3, 1])], VERTEX_INDICES,
        [[0, 2] + small(3) + small(2) + small(1) + small(0)]) + bytes([0]))
    write("functor", "begin_end", bytes([0]) + geometry(SQUARE, [draw_elements(1, TRIANGLES, [0, 1, 2])]) + bytes(
        [5, 0, QUADS] + [30] + coord(1) * 4 + small(1) + [31] + coord(0) * 4 + small(2) + [220]))

    # geometry_bindings: options byte, geometry with indexed and mismatched attributes.
    write("geometry_bindings", "indexed_attributes", bytes([1]) + geometry(
        SQUARE, [draw_arrays(QUADS, 0, 4), draw_elements(1, TRIANGLES, [0, 1, 2])], NORMALS | COLORS | TEX0,
        [attribute(VEC3, [0, 0, 1] * 4, PER_VERTEX, [3, 2, 1, 0]), attribute(VEC4, [1] * 16, PER_SET),
         attribute(VEC2, uv_of(SQUARE), PER_VERTEX, [0, 0, 1, 1])]))
    write("geometry_bindings", "in_place_shared", bytes([7]) + geometry(
        SQUARE, [draw_arrays(TRIANGLE_FAN, 0, 4)], NORMALS | FOG | ATTRIB1,
        [attribute(VEC3, [0, 1, 0] * 4, PER_PRIM, [0, 1, 2, 3]), attribute(FLOAT, [0.5] * 4, PER_VERTEX),
         attribute(VEC4, [0] * 16, OVERALL)]))

    # delaunay: settings byte (normals, remove interiors, constraint count), point count,
    # points, then per constraint: vertex count, vertices, set count and the sets.
    def points(ps):
        out = [len(ps)]
        for p in ps:
            for c in p:
                out += coord(c)
        return out

    def loop_constraint(ps, mode):
        # One DrawArrays over all vertices (kind byte 1, first 0, count byte 0: as many as given).
        return [len(ps)] + points(ps)[1:] + [0, mode, 1, 0, 0]

    def indexed_constraint(ps, mode, indices):
        out = [len(ps)] + points(ps)[1:] + [0, mode, 0, 220 + len(indices)]
        for i in indices:
            out += [0, i]
        return out

    lattice = [(x * 0.5 - 2, y * 0.5 - 2, 0) for y in range(9) for x in range(9)]
    write("delaunay", "grid", bytes([1] + points(lattice)))
    ring = [(-1.25, -1.25, 0), (1.25, -1.25, 0), (1.25, 1.25, 0), (-1.25, 1.25, 0)]
    # Coordinates off the half-unit grid need the finer form (tag 150..199, then x * 16).
    def fine(v):
        return [160, int(round(v * 16)) & 0xFF]
    def fine_points(ps):
        out = []
        for p in ps:
            for c in p:
                out += fine(c)
        return out
    write("delaunay", "grid_square_hole", bytes([1 | 2 | (1 << 2)] + points(lattice) +
                                                [len(ring)] + fine_points(ring) + [0, 2, 1, 0, 0]))
    scattered = [(-3.5, 1, 0.5), (2, -3, 0), (0.5, 0.5, 1), (3, 3.5, 0), (-2, -2.5, 0), (1, -0.5, 0),
                 (-0.5, 3, 0), (3.5, -1, 0), (-3, -1, 0), (2.5, 1.5, 0), (0, -2, 0)]
    road = [(-3, 0, 0), (3, 2, 0), (2, -2, 0)]
    write("delaunay", "strip_and_bad_indices", bytes([2 | (2 << 2)] + points(scattered) +
                                                     indexed_constraint(road, LINE_STRIP, [0, 1, 2]) +
                                                     indexed_constraint(ring[:3], LINE_LOOP, [0, 1, 7, 1])))

    # simplifier: settings byte (ratio, smoothing, visitor, step limit, protected points),
    # step count, [protected count and indices], geometry.
    write("simplifier", "grid_half", bytes([0, 0]) + geometry(
        GRID, [draw_elements(1, TRIANGLES, GRID_TRIANGLES)], TEX0, [attribute(VEC2, uv_of(GRID), PER_VERTEX)]))
    write("simplifier", "cube_tenth_smoothed", bytes([1 | 4, 0]) + geometry(CUBE, [draw_elements(4, QUADS, CUBE_QUADS)]))
    write("simplifier", "strip_refined_limited", bytes([2 | 0x10, 5]) + geometry(
        STRIP, [draw_arrays(TRIANGLE_STRIP, 0, 8)], NORMALS | COLORS,
        [attribute(VEC3, [0, 0, 1] * 8, PER_VERTEX), attribute(VEC4UB, [1, 2, 3, 4] * 8, PER_VERTEX)]))
    write("simplifier", "grid_protected_indexed", bytes([0x20 | 0x08, 0, 2] + small(4) + small(1)) + geometry(
        GRID, [draw_elements(2, TRIANGLES, GRID_TRIANGLES)], NORMALS,
        [attribute(VEC3, [0, 0, 1] * 9, PER_VERTEX, list(range(9)))]))


if __name__ == "__main__":
    main()
