#!/usr/bin/env python3
"""The mutation run's copies judged against plain builds: every mutant of a
small program of the shapes the tools' sources hold (values returned or not,
early returns, loops, lambdas, a constructor, a static local, a member
function, a constant expression) is built on its own and run, and the copy
with every mutant in it is run choosing that mutant; the two must agree on
what the program prints and how it ends, and on which mutants do not build.

    tests/mutants_copies_test.py [CXX]     exit 0 agreed, 1 not
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
import mutants_plant as plant  # noqa: E402
import mutants_schemata as schemata  # noqa: E402

PROGRAM = r"""#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr std::array<int, 4> kSteps = {1, 2, 4, 8};

int sum_to(int n)
{
    int total = 0;
    for (int i = 1; i <= n; ++i) total += i;
    return total;
}

std::string label(int v)
{
    if (v < 0) return "negative";
    if (v == 0) return "zero";
    return v > 100 ? "big" : "small";
}

int first_over(const std::vector<int>& xs, int limit)
{
    while (true) {
        for (int x : xs) {
            if (x > limit) return x;
        }
        return -1;
    }
}

void count_calls(std::string& out)
{
    static int calls = 0;
    ++calls;
    out += std::to_string(calls);
}

class Meter {
public:
    explicit Meter(int scale) : scale_(scale)
    {
        if (scale_ < 1) scale_ = 1;
    }
    int read(int raw) const
    {
        const auto twice = [this](int x) { return 2 * x * scale_; };
        return twice(raw) - 1;
    }

private:
    int scale_;
};

}  // namespace

int main(int argc, char**)
{
    std::string calls;
    count_calls(calls);
    count_calls(calls);
    const Meter m(argc + 2);
    std::printf("%d %s %s %d %s %d %d\n", sum_to(5), label(-3).c_str(), label(150).c_str(),
                first_over({1, 5, 9}, 4), calls.c_str(), m.read(3), kSteps[2]);
    return sum_to(3) == 6 ? 0 : 3;
}
"""
FLAGS = ["-std=c++20", "-O0", "-Wall", "-Wextra", "-Wshadow", "-Wconversion", "-Werror"]


def build(cxx, source, exe):
    r = subprocess.run([cxx, *FLAGS, "-x", "c++", "-", "-o", str(exe)], input=source, capture_output=True,
                       text=True)
    return r.returncode == 0, r.stderr


def run(exe, env=None):
    try:
        r = subprocess.run([str(exe)], capture_output=True, text=True, env=env, timeout=10)
        return (r.returncode, r.stdout)
    except subprocess.TimeoutExpired:
        return ("timed out", "")


def copy_verdicts(cxx, tmp, mutants, inside, no_data):
    """Each mutant's verdict from the copy: how the program ended and what
    it printed, or "did not build"; and what the copy without any mutant
    chosen does."""
    copy_exe = tmp / "copy"
    copy, refused = schemata.converge(PROGRAM, mutants, inside, lambda text: build(cxx, text, copy_exe),
                                      "<stdin>", no_data=no_data)
    if copy is None:
        return None, None
    mark = tmp / "fell-off"
    out = {}
    for i, m in mutants.items():
        if i in refused:
            out[i] = "did not build"
            continue
        mark.unlink(missing_ok=True)
        out[i] = run(copy_exe, dict(os.environ, **{schemata.ENV: str(i), schemata.FELL_OFF_ENV: str(mark)}))
        if mark.exists() or (schemata.may_lose_a_use(PROGRAM, m, inside[i]) and not build(cxx, m.text, tmp / "p")[0]):
            out[i] = "did not build"
    return out, run(copy_exe, dict(os.environ, **{schemata.ENV: "-1"}))


def main():
    cxx = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("CXX", "c++")
    toks = plant.classify(plant.tokenize(PROGRAM), False)
    every = dict(enumerate(plant.all_mutants("program.cpp", PROGRAM, toks)))
    inside, outside = schemata.place(PROGRAM, "program.cpp", every)
    mutants = {i: m for i, m in every.items() if i not in outside}
    wrong = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        plain = {}
        for i, m in mutants.items():
            plain[i] = run(tmp / "plain") if build(cxx, m.text, tmp / "plain")[0] else "did not build"
        built, _ = build(cxx, PROGRAM, tmp / "original")
        original = run(tmp / "original") if built else None
        # Read once per process (the tools), and at each call (the plug-in).
        for no_data in (False, True):
            chosen, unmutated = copy_verdicts(cxx, tmp, mutants, inside, no_data)
            if chosen is None:
                wrong.append(f"the copy with every mutant in it never built (read at each call: {no_data})")
                continue
            wrong += [f"mutant {i} ({m.op}, line {m.line}: {m.mutated}): plain {plain[i]}, copy {chosen[i]}"
                      for i, m in mutants.items() if plain[i] != chosen[i]]
            if unmutated != original:
                wrong.append(f"the copy with no mutant chosen: {unmutated}, the program: {original}")
    for w in wrong:
        print(w)
    refused = sum(1 for v in plain.values() if v == "did not build")
    print(f"mutants' copies: {len(mutants)} mutants ({refused} do not build, {len(outside)} outside any body "
          f"and left out), both ways of reading the mutant: {len(wrong)} disagree with their plain builds")
    return 1 if wrong or len(mutants) < 40 else 0


if __name__ == "__main__":
    sys.exit(main())
