"""The Study class: construction from dimension dicts, runs, trial outcomes,
interrupts and borrows."""

import inspect
import logging
import math
import subprocess
import sys
import textwrap
import threading

import pytest

import vorn
from processes import HANG_DEADLINE

Study = vorn.Study


def grid_values(search_space, n_points=3):
    """Every parameter dict a grid study hands its executor, in order."""
    seen = []
    study = Study("g", search_space, "grid", n_points, [])
    study.run(lambda params: seen.append(params) or {})
    return seen


def random_study(n_trials=5, objectives=(("acc", "maximize"),), seed=None, space=None):
    space = space if space is not None else [{"type": "float", "name": "x", "low": 0.0, "high": 1.0}]
    return Study("r", space, "random", n_trials, list(objectives), seed)


# ---- class surface -----------------------------------------------------------


class TestSurface:
    def test_text_signatures(self):
        assert Study.__text_signature__ == "(name, search_space, strategy, n_trials, objectives, seed=None)"
        assert str(inspect.signature(Study)) == "(name, search_space, strategy, n_trials, objectives, seed=None)"
        assert Study.run.__text_signature__ == "($self, executor)"
        assert not Study.__doc__
        assert not Study.run.__doc__

    @pytest.mark.parametrize("getter", ["best_trial", "n_trials", "progress"])
    def test_getters_are_read_only(self, getter):
        study = random_study()
        with pytest.raises(AttributeError):
            setattr(study, getter, 1)

    def test_arguments_by_keyword(self):
        study = Study(name="k", search_space=[], strategy="random", n_trials=2, objectives=[], seed=7)
        study.run(executor=lambda params: {})
        assert study.n_trials == 2


# ---- construction ------------------------------------------------------------


class TestConstructorArguments:
    @pytest.mark.parametrize(
        "args, kwargs, error, words",
        [
            (("s", (), "random", 1, []), {}, TypeError, "search_space"),
            ((1, [], "random", 1, []), {}, TypeError, "name"),
            (("s", [], 5, 1, []), {}, TypeError, "strategy"),
            (("s", [], "random", -1, []), {}, OverflowError, "n_trials"),
            (("s", [], "random", 2**64, []), {}, OverflowError, "n_trials"),
            (("s", [], "random", 1.5, []), {}, TypeError, "n_trials"),
            (("s", [], "random", 1, []), {"seed": -3}, OverflowError, "seed"),
            (("s", [], "random", 1, ["acc"]), {}, TypeError, "objectives"),
            (("s", [], "random", 1, [("acc", "max", "x")]), {}, TypeError, "objectives"),
            (("s", [], "random", 1, [("acc", 1)]), {}, TypeError, "objectives"),
            (("s", [], "random", 1, "ab"), {}, TypeError, "objectives"),
            (("s", [], "random"), {}, TypeError, ""),
            (("s", [], "random", 1, []), {"bogus": 1}, TypeError, ""),
        ],
    )
    def test_argument_types(self, args, kwargs, error, words):
        with pytest.raises(error) as info:
            Study(*args, **kwargs)
        assert words in str(info.value)

    def test_objectives_may_be_any_sequence_of_pairs(self):
        study = Study("s", [], "random", 1, (("acc", "minimize"),))
        assert study.n_trials == 0

    def test_search_space_list_subclass_and_dict_subclass(self):
        class Dims(list):
            pass

        class Dim(dict):
            pass

        study = Study("s", Dims([Dim(type="int", name="u", low=1, high=3)]), "random", 2, [])
        study.run(lambda params: {})
        assert study.n_trials == 2

    def test_item_that_is_no_dict(self):
        with pytest.raises(TypeError, match="dict"):
            Study("s", [("type", "float")], "random", 1, [])

    @pytest.mark.parametrize(
        "dim, text",
        [
            ({"name": "x", "low": 0, "high": 1}, "missing 'type'"),
            ({"type": "float", "low": 0, "high": 1}, "missing 'name'"),
            ({"type": "Float", "name": "x", "low": 0, "high": 1}, "unknown search dim type: Float"),
            ({"type": "float", "name": "x", "high": 1}, "missing 'low'"),
            ({"type": "int", "name": "x", "low": 1}, "missing 'high'"),
            ({"type": "categorical", "name": "x"}, "missing 'choices'"),
        ],
    )
    def test_dimension_refusals(self, dim, text):
        with pytest.raises(RuntimeError) as info:
            Study("s", [dim], "random", 1, [])
        assert str(info.value) == text

    @pytest.mark.parametrize(
        "dim, error",
        [
            ({"type": 1, "name": "x"}, TypeError),
            ({"type": "float", "name": None, "low": 0, "high": 1}, TypeError),
            ({"type": "int", "name": "u", "low": 1.5, "high": 3}, TypeError),
            ({"type": "int", "name": "u", "low": 2**63, "high": 3}, OverflowError),
            ({"type": "float", "name": "x", "low": "0", "high": 1}, TypeError),
            ({"type": "categorical", "name": "c", "choices": (1, 2)}, TypeError),
        ],
    )
    def test_dimension_value_types(self, dim, error):
        with pytest.raises(error):
            Study("s", [dim], "random", 1, [])

    def test_strategy_names(self):
        with pytest.raises(RuntimeError) as info:
            Study("s", [], "Grid", 1, [])
        assert str(info.value) == "Unknown strategy: Grid. Use 'grid', 'random', or 'bayesian'."

    def test_dimensions_are_read_before_the_strategy(self):
        with pytest.raises(RuntimeError, match="missing 'type'"):
            Study("s", [{}], "nope", 1, [])

    def test_unchecked_dimensions_are_accepted(self):
        # low above high, repeated names and empty choices are the user's
        # business: the study keeps them as given.
        inverted = {"type": "int", "name": "u", "low": 9, "high": 1}
        repeated = {"type": "int", "name": "u", "low": 1, "high": 2}
        empty = {"type": "categorical", "name": "c", "choices": []}
        study = Study("s", [inverted, repeated, empty], "random", 1, [])
        # The empty choices are met at the first draw, not refused before it.
        with pytest.raises(RuntimeError, match="categorical dimension `c` has no choices"):
            study.run(lambda p: {})
        # A grid walks an inverted range from low to high, and a repeated
        # name as a dimension of its own.
        assert grid_values([inverted]) == [{"u": 9.0}, {"u": 5.0}, {"u": 1.0}]
        assert len(grid_values([inverted, repeated])) == 3 * 2


class TestDimensions:
    @pytest.mark.parametrize(
        "scale, expected",
        [
            (None, [1.0, 50.5, 100.0]),
            ("LOG", [1.0, 50.5, 100.0]),
            (3, [1.0, 50.5, 100.0]),
            ("linear", [1.0, 50.5, 100.0]),
            ("log", [1.0, 10.0, 100.0]),
            ("reverse_log", [100.0, 10.0, 1.0]),
        ],
    )
    def test_float_scale(self, scale, expected):
        dim = {"type": "float", "name": "x", "low": 1, "high": 100}
        if scale is not None:
            dim["scale"] = scale
        got = [p["x"] for p in grid_values([dim])]
        assert got == pytest.approx(expected)

    def test_int_values_arrive_as_float(self):
        got = grid_values([{"type": "int", "name": "u", "low": 2, "high": 4}])
        assert got == [{"u": 2.0}, {"u": 3.0}, {"u": 4.0}]
        assert all(type(p["u"]) is float for p in got)

    def test_int_grid_over_the_whole_64_bit_range_has_the_points_asked(self):
        lo, hi = -(2**63), 2**63 - 1
        got = grid_values([{"type": "int", "name": "u", "low": lo, "high": hi}], n_points=3)
        assert got == [{"u": float(lo)}, {"u": 0.0}, {"u": float(hi)}]

    def test_categorical_choices_convert_to_json_and_back(self):
        class Floaty:
            def __float__(self):
                return 2.5

        class Indexy:
            def __index__(self):
                return 7

        choices = [True, 3, 0.5, None, "s", [1, "a"], 2**70, float("nan"), Floaty(), Indexy()]
        got = [p["c"] for p in grid_values([{"type": "categorical", "name": "c", "choices": choices}])]
        assert got == [True, 3.0, 0.5, "None", "s", "[1, 'a']", float(2**70), "null", 2.5, 7.0]
        assert type(got[0]) is bool

    def test_grid_is_the_product_last_dimension_fastest(self):
        got = grid_values(
            [
                {"type": "categorical", "name": "a", "choices": ["p", "q"]},
                {"type": "int", "name": "b", "low": 0, "high": 1},
            ]
        )
        assert [(p["a"], p["b"]) for p in got] == [("p", 0.0), ("p", 1.0), ("q", 0.0), ("q", 1.0)]

    def test_bayesian_draws_like_random(self):
        space = [{"type": "float", "name": "x", "low": 0.0, "high": 1.0}]
        draws = {}
        for strategy in ("random", "bayesian"):
            seen = []
            Study("s", space, strategy, 4, [], 3).run(lambda p: seen.append(p["x"]) or {})
            draws[strategy] = seen
        assert len(draws["random"]) == 4
        assert draws["random"] == draws["bayesian"]


# ---- running -----------------------------------------------------------------


class TestRun:
    def test_fresh_study(self):
        study = random_study()
        assert study.n_trials == 0
        assert study.progress == 0.0
        assert study.best_trial is None

    def test_random_study_records_every_trial_and_the_best(self):
        study = random_study(20, objectives=[("acc", "maximize"), ("loss", "minimize")])
        seen = []

        def executor(params):
            seen.append(params)
            return {"acc": params["x"], "loss": 1.0 - params["x"]}

        assert study.run(executor) is None
        assert study.n_trials == 20
        assert study.progress == 1.0
        best = study.best_trial
        assert list(best) == ["id", "params", "metrics"]
        index = max(range(20), key=lambda i: seen[i]["x"])
        assert best["id"] == f"trial_{index:04d}"
        assert best["params"] == seen[index]
        assert best["metrics"] == {"acc": seen[index]["x"], "loss": 1.0 - seen[index]["x"]}

    @pytest.mark.parametrize("direction, pick", [("minimize", min), ("min", max), ("maximize", max)])
    def test_only_minimize_minimizes(self, direction, pick):
        study = random_study(10, objectives=[("v", direction)])
        values = []
        study.run(lambda p: values.append(p["x"]) or {"v": p["x"]})
        assert study.best_trial["metrics"]["v"] == pick(values)

    def test_metric_values_that_convert_to_float(self):
        class Floaty:
            def __float__(self):
                return 0.25

        study = random_study(1)
        study.run(lambda p: {"acc": Floaty(), "flag": True, "n": 3})
        assert study.best_trial["metrics"] == {"acc": 0.25, "flag": 1.0, "n": 3.0}
        assert all(type(v) is float for v in study.best_trial["metrics"].values())

    def test_a_second_run_repeats_the_draws_and_appends(self):
        study = random_study(3, seed=5)
        first, second = [], []
        study.run(lambda p: first.append(p) or {"acc": 0.5})
        study.run(lambda p: second.append(p) or {"acc": 0.5})
        assert first == second
        assert study.n_trials == 6
        assert study.progress == 2.0
        assert study.best_trial["id"] == "trial_0000"

    def test_missing_seed_is_42(self):
        draws = []
        for seed in (None, 42, 43):
            seen = []
            random_study(3, seed=seed).run(lambda p: seen.append(p) or {})
            draws.append(seen)
        assert draws[0] == draws[1] != draws[2]

    def test_grid_progress_stays_zero(self):
        study = Study("g", [{"type": "int", "name": "u", "low": 1, "high": 3}], "grid", 3, [("m", "maximize")])
        study.run(lambda p: {"m": p["u"]})
        assert study.n_trials == 3
        assert study.progress == 0.0
        assert study.best_trial["params"] == {"u": 3.0}

    def test_no_objectives_no_best(self):
        study = random_study(4, objectives=[])
        study.run(lambda p: {"acc": 1.0})
        assert study.n_trials == 4
        assert study.best_trial is None

    def test_zero_trials(self):
        study = random_study(0)
        study.run(lambda p: pytest.fail("no trial expected"))
        assert study.n_trials == 0
        assert study.progress == 0.0

    def test_empty_choices_stop_a_random_study_with_the_sampler_error(self):
        space = [{"type": "categorical", "name": "c", "choices": []}]
        study = Study("s", space, "random", 3, [])
        with pytest.raises(RuntimeError, match="no choices"):
            study.run(lambda p: {})
        assert study.n_trials == 0
        # the grid over the same space has no points at all
        grid = Study("s", space, "grid", 3, [])
        assert grid.run(lambda p: pytest.fail("no trial expected")) is None
        assert grid.n_trials == 0


class TestFailedTrials:
    """A trial that fails is recorded and the study goes on; run returns None."""

    @pytest.mark.parametrize(
        "answer",
        [
            lambda p: [("acc", 1.0)],
            lambda p: None,
            lambda p: {"acc": "high"},
            lambda p: {1: 0.5},
            lambda p: 1 / 0,
            lambda p: {}.__getitem__("missing"),
        ],
        ids=["list", "none", "str-value", "int-key", "zero-division", "key-error"],
    )
    def test_failing_answers(self, answer):
        study = random_study(4)
        assert study.run(answer) is None
        assert study.n_trials == 4
        assert study.progress == 1.0
        assert study.best_trial is None

    def test_empty_dict_completes_without_metrics(self):
        study = random_study(2)
        study.run(lambda p: {})
        assert study.n_trials == 2
        assert study.best_trial is None

    def test_failed_trials_leave_the_best_to_completed_ones(self):
        study = random_study(6)
        calls = []

        def executor(params):
            calls.append(params)
            if len(calls) % 2:
                raise ValueError("odd trial")
            return {"acc": float(len(calls))}

        study.run(executor)
        assert study.n_trials == 6
        assert study.best_trial["id"] == "trial_0005"

    def test_other_base_exceptions_fail_only_their_trial(self):
        class Custom(BaseException):
            pass

        study = random_study(3)

        def executor(params):
            raise Custom("stop?")

        assert study.run(executor) is None
        assert study.n_trials == 3


class TestFailuresAreLogged:
    """Each failed trial is a warning on the "vorn" logger (its id and the
    first line of its error); a run whose every trial failed says so once
    more at its end. What run and best_trial give does not change."""

    @staticmethod
    def warnings(caplog):
        return [r.getMessage() for r in caplog.records if r.name == "vorn" and r.levelno == logging.WARNING]

    def test_an_objective_that_always_raises(self, caplog):
        study = random_study(3, objectives=[("acc", "maximize")])

        def objective(params):
            return {"acc": undefined_name}  # noqa: F821  (the NameError a typo gives)

        caplog.set_level(logging.WARNING, logger="vorn")
        assert study.run(objective) is None
        assert study.best_trial is None and study.n_trials == 3
        error = "Python executor error: NameError: name 'undefined_name' is not defined"
        assert self.warnings(caplog) == [
            f'Study "r": trial_0000 failed: {error}',
            f'Study "r": trial_0001 failed: {error}',
            f'Study "r": trial_0002 failed: {error}',
            f'Study "r": every trial of this run failed (3 of 3); the first: trial_0000 failed: {error}',
        ]

    def test_only_the_failed_trials_of_a_mixed_run_and_their_first_line(self, caplog):
        calls = []

        def objective(params):
            calls.append(params)
            if len(calls) == 2:
                raise ValueError("first line\nsecond line")
            if len(calls) == 3:
                return [1.0]
            return {"acc": 0.5}

        caplog.set_level(logging.WARNING, logger="vorn")
        study = random_study(4)
        study.run(objective)
        assert study.best_trial["id"] == "trial_0000"
        assert self.warnings(caplog) == [
            'Study "r": trial_0001 failed: Python executor error: ValueError: first line',
            'Study "r": trial_0002 failed: executor must return a dict',
        ]

    def test_a_second_run_counts_its_own_trials(self, caplog):
        study = random_study(2)
        study.run(lambda p: {"acc": 1.0})
        caplog.set_level(logging.WARNING, logger="vorn")
        study.run(lambda p: 1 / 0)
        assert self.warnings(caplog)[-1] == (
            'Study "r": every trial of this run failed (2 of 2); the first: '
            "trial_0000 failed: Python executor error: ZeroDivisionError: division by zero")
        assert study.best_trial["id"] == "trial_0000"

    def test_a_run_without_trials_or_failures_logs_nothing(self, caplog):
        caplog.set_level(logging.DEBUG, logger="vorn")
        random_study(0).run(lambda p: 1 / 0)
        random_study(2).run(lambda p: {"acc": 1.0})
        assert not [r for r in caplog.records if r.name == "vorn"]

    def test_an_interrupt_is_no_failed_trial(self, caplog):
        caplog.set_level(logging.WARNING, logger="vorn")
        with pytest.raises(KeyboardInterrupt):
            random_study(3).run(lambda p: (_ for _ in ()).throw(KeyboardInterrupt()))
        assert self.warnings(caplog) == []

    @pytest.mark.parametrize("direction", ["min", "Minimize", "maximise", ""])
    def test_a_direction_neither_minimize_nor_maximize_is_told_at_construction(self, caplog, direction):
        caplog.set_level(logging.WARNING, logger="vorn")
        study = random_study(5, objectives=[("loss", direction), ("acc", "minimize")])
        assert self.warnings(caplog) == [
            f'Study "r": objective "loss" has direction "{direction}", '
            'neither "minimize" nor "maximize": it is maximized'
        ]
        values = []
        study.run(lambda p: values.append(p["x"]) or {"loss": p["x"]})
        assert study.best_trial["metrics"]["loss"] == max(values)

    def test_the_two_directions_are_not_told(self, caplog):
        caplog.set_level(logging.DEBUG, logger="vorn")
        random_study(1, objectives=[("a", "minimize"), ("b", "maximize")])
        assert not [r for r in caplog.records if r.name == "vorn"]

    def test_a_construction_that_fails_tells_nothing(self, caplog):
        caplog.set_level(logging.WARNING, logger="vorn")
        with pytest.raises(RuntimeError, match="Unknown strategy"):
            Study("r", [], "sobol", 3, [("loss", "min")])
        assert self.warnings(caplog) == []


class TestInterrupts:
    """KeyboardInterrupt and SystemExit stop the study and propagate as raised;
    the trials finished before them stay recorded."""

    @pytest.mark.parametrize("exc", [KeyboardInterrupt("ctrl-c"), SystemExit(3)])
    def test_interrupt_in_the_executor(self, exc):
        study = random_study(10)
        calls = []

        def executor(params):
            calls.append(params)
            if len(calls) == 3:
                raise exc
            return {"acc": float(len(calls))}

        with pytest.raises(type(exc)) as info:
            study.run(executor)
        assert info.value is exc
        assert len(calls) == 3
        assert study.n_trials == 2
        assert study.best_trial["id"] == "trial_0001"
        # the object is usable again: borrow released, trials kept
        study.run(lambda p: {"acc": 0.0})
        assert study.n_trials == 12

    def test_interrupt_while_reading_a_metric(self):
        class Interrupting:
            def __float__(self):
                raise KeyboardInterrupt

        study = random_study(5)
        with pytest.raises(KeyboardInterrupt):
            study.run(lambda p: {"acc": Interrupting()})
        assert study.n_trials == 0

    def test_ctrl_c_stops_a_long_study(self):
        # A real SIGINT against a study that would otherwise run for hours.
        script = textwrap.dedent(
            """
            import os, signal, sys, time
            # Ours to set: a shell that ignores SIGINT hands that on to us.
            signal.signal(signal.SIGINT, signal.default_int_handler)
            import vorn
            study = vorn.Study("long", [], "random", 10**9, [("acc", "maximize")])
            count = [0]
            def executor(params):
                count[0] += 1
                if count[0] == 50:
                    os.kill(os.getpid(), signal.SIGINT)
                time.sleep(0.001)
                return {"acc": 1.0}
            try:
                study.run(executor)
            except KeyboardInterrupt:
                print("interrupted", study.n_trials, flush=True)
                sys.exit(0)
            print("finished", flush=True)
            sys.exit(1)
            """
        )
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=HANG_DEADLINE)
        assert done.returncode == 0, done.stderr
        words = done.stdout.split()
        assert words[0] == "interrupted"
        assert 49 <= int(words[1]) <= 50


class TestBorrows:
    def test_getters_inside_a_run_are_refused(self):
        study = random_study(1)
        errors = []

        def executor(params):
            for name in ("n_trials", "progress", "best_trial"):
                try:
                    getattr(study, name)
                except RuntimeError as e:
                    errors.append(str(e))
            try:
                study.run(lambda p: {})
            except RuntimeError as e:
                errors.append(str(e))
            return {"acc": 1.0}

        study.run(executor)
        assert errors == ["Already mutably borrowed"] * 3 + ["Already borrowed"]
        assert study.n_trials == 1

    def test_another_thread_during_a_run(self):
        study = random_study(1)
        inside, release = threading.Event(), threading.Event()
        seen = []

        def executor(params):
            inside.set()
            release.wait(HANG_DEADLINE)  # waits with the interpreter lock released
            return {"acc": 1.0}

        worker = threading.Thread(target=study.run, args=(executor,))
        worker.start()
        try:
            assert inside.wait(HANG_DEADLINE)
            for attempt in (lambda: study.n_trials, lambda: study.run(lambda p: {})):
                try:
                    attempt()
                except RuntimeError as e:
                    seen.append(str(e))
        finally:
            release.set()
            worker.join(HANG_DEADLINE)
        assert seen == ["Already mutably borrowed", "Already borrowed"]
        assert study.n_trials == 1
        assert math.isclose(study.progress, 1.0)
