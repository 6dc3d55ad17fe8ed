"""Every mutant of a file built into one copy of it, chosen when the program
runs (scripts/mutants.py, tools mode).

Each function body that holds mutants becomes a chain of its mutated bodies,
each taken when VX40_MUTANT names that mutant, and the original body last:

    { if (vx40_mutant() == 17) { ...mutated... } else if (...) {...} else { ...original... } }

One build then serves every mutant of the file: a mutant costs its tests'
run, not a compile and a link. A mutant whose branch the compiler refuses is
left out of the copy (built again without it) and did not build; so does one
that runs off the end of a function that returns a value (it leaves a mark
as it does). One that takes the last use of a name from its body
(may_lose_a_use) is built on its own to see whether a warning of something
unused refuses it. A survivor, and a mutant outside any function body, is
tried the plain way, where a build of its own decides.
"""

import re
from dataclasses import dataclass, field

import mutants_plant as plant

# The mutant this run of the program is to behave as: read once per process,
# or at each call where the copy may keep no data of its own (the plug-in's).
# A mutated body that runs off the end of a function that returns a value
# leaves a mark (a plain build of that mutant would have been refused).
READ_ONCE = """    static const int id = [] {
        const char* s = std::getenv("VX40_MUTANT");
        return s != nullptr ? std::atoi(s) : -1;
    }();
    return id;"""
READ_EACH_TIME = """    const char* s = std::getenv("VX40_MUTANT");
    return s != nullptr ? std::atoi(s) : -1;"""
PRELUDE = """#include <cstdio>
#include <cstdlib>
namespace {
[[maybe_unused]] int vx40_mutant()
{
%s
}
[[maybe_unused]] [[noreturn]] void vx40_fell_off()
{
    if (const char* mark = std::getenv("VX40_MUTANT_FELL_OFF")) {
        if (std::FILE* f = std::fopen(mark, "w")) std::fclose(f);
    }
    std::abort();
}
}  // namespace
"""
ENV = "VX40_MUTANT"
FELL_OFF_ENV = "VX40_MUTANT_FELL_OFF"


@dataclass
class Copy:
    """One file's copy with its mutants in it."""
    text: str
    # Each mutant's id and the copy's lines its branch spans (first, last).
    branches: dict = field(default_factory=dict)
    # Each mutated body (its place in the original) and its lines in the copy.
    bodies: dict = field(default_factory=dict)

    def mutants_at(self, line):
        return [i for i, (a, b) in self.branches.items() if a <= line <= b]

    def body_at(self, line):
        return next((body for body, (a, b) in self.bodies.items() if a <= line <= b), None)


def bodies_of(src, path):
    toks = plant.classify(plant.tokenize(src), path.startswith(plant.HOST_PREFIX))
    return [(a, b) for _, a, b in plant.function_bodies(toks)]


def place(src, path, mutants):
    """{id: (body start, body end)} for each mutant inside a function body,
    and the ids of those outside any; `mutants` is {id: Mutant}."""
    bodies = bodies_of(src, path)
    inside, outside = {}, []
    for i, m in mutants.items():
        body = next(((a, b) for a, b in bodies if a < m.span[0] and m.span[1] < b), None)
        if body is None:
            outside.append(i)
        else:
            inside[i] = body
    return inside, outside


NAME = re.compile(r"[A-Za-z_]\w*")


def parameters(src, body_start):
    """The names of the parameters of the function whose body opens at
    `body_start`: the last word before each "," or ")" of its first
    parenthesised list."""
    head_start = max(src.rfind(c, 0, body_start) for c in ";{}") + 1
    head = src[head_start:body_start]
    open_at = head.find("(")
    if open_at < 0:
        return set()
    depth, names, last = 0, set(), None
    for tok in re.finditer(r"[A-Za-z_]\w*|[(),=<>]", head[open_at:]):
        t = tok.group()
        if t in "(<":
            depth += 1
        elif t in ")>":
            depth -= 1
        if (t == "," and depth == 1) or (t == ")" and depth == 0) or (t == "=" and depth == 1):
            if last:
                names.add(last)
            last = None
            if t == ")":
                break
        elif NAME.fullmatch(t) and depth == 1:
            last = t
    return names


def may_lose_a_use(src, m, body):
    """Whether the mutant takes from its body the last use of a parameter, or
    of a name the file uses at most twice: a plain build then warns of
    something unused, which the copy (the original body beside it) cannot."""
    a, b = body
    delta = len(m.text) - len(src)
    before = set(NAME.findall(src[a:b]))
    after = set(NAME.findall(m.text[a:b + delta]))
    lost = before - after
    return bool(lost & parameters(src, a)) or any(len(re.findall(rf"\b{n}\b", m.text)) <= 2 for n in lost)


def build_copy(src, mutants, inside, fall_off=frozenset(), no_data=False):
    """The copy of `src` with the mutants of `inside` ({id: body}) in it;
    the bodies of `fall_off` end in vx40_fell_off() (a function that returns
    a value, where a mutant may run off its end). The prelude goes after a
    header's #pragma once."""
    by_body = {}
    for i, body in inside.items():
        by_body.setdefault(body, []).append(i)
    once = re.search(r"^#pragma once[^\n]*\n", src, re.M)
    pos = once.end() if once else 0
    prelude = PRELUDE % (READ_EACH_TIME if no_data else READ_ONCE)
    out = [src[:pos], prelude]
    line = 1 + src[:pos].count("\n") + prelude.count("\n")
    copy = Copy("")

    def put(text):
        nonlocal line
        out.append(text)
        line += text.count("\n")

    for (a, b), ids in sorted(by_body.items()):
        put(src[pos:a])
        begin = line
        put("{\n")
        for k, i in enumerate(ids):
            m = mutants[i]
            delta = len(m.text) - len(src)
            first = line
            put(f"{'if' if k == 0 else 'else if'} (vx40_mutant() == {i})\n")
            put(m.text[a:b + delta] + "\n")
            copy.branches[i] = (first, line - 1)
        put("else\n" + src[a:b] + "\n")
        put("vx40_fell_off();\n}" if (a, b) in fall_off else "}")
        copy.bodies[(a, b)] = (begin, line)
        pos = b
    put(src[pos:])
    copy.text = "".join(out)
    return copy


# An error (a warning made one too), or the place in the copy that made a
# header's template or constant expression fail.
ERROR = re.compile(r"^(?P<file>[^:\n]+):(?P<line>\d+):(?:\d+:)? *"
                   r"(?:(?:fatal )?error: |required from |in \W{1,3}constexpr\W{1,3} expansion of )", re.M)


# An error in the characters themselves: the first one alone is sure.
LEXICAL = re.compile(r"^(?P<file>[^:\n]+):(?P<line>\d+):(?:\d+:)? *(?:fatal )?error: "
                     r"(?:missing terminating|stray|unterminated)", re.M)


def failing_lines(compiler_output, copy_path):
    """The copy's lines a compiler's errors name."""
    return {int(m.group("line")) for m in ERROR.finditer(compiler_output) if m.group("file").endswith(copy_path)}


def converge(src, mutants, inside, compile_copy, copy_path, rounds=8, no_data=False):
    """Builds the copy, leaving out the mutants whose branches fail, until it
    builds: (the copy, the ids left out), or (None, every id) when a failure
    names no branch or it does not settle. A failure at the end of a mutated
    body (it runs off a function that returns a value) ends that body in
    vx40_fell_off()."""
    kept = dict(inside)
    left_out = []
    fall_off = set()
    for _ in range(rounds):
        copy = build_copy(src, mutants, kept, fall_off, no_data)
        ok, output = compile_copy(copy.text)
        if ok:
            return copy, left_out
        lines = failing_lines(output, copy_path)
        lexical = LEXICAL.search(output)
        if lexical:
            # What follows an unfinished token is no judge of the next branches.
            lines = {int(lexical.group("line"))}
        failing = {i for line in lines for i in copy.mutants_at(line)}
        ends = {copy.body_at(line) for line in lines if not copy.mutants_at(line)}
        if None in ends or (not failing and ends <= fall_off):
            return None, list(inside)
        fall_off |= ends
        for i in failing:
            del kept[i]
            left_out.append(i)
    return None, list(inside)
