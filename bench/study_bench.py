"""Study.run with 1,000 random trials of a trivial executor against Optuna's
random sampler on the same space and trial count (Optuna's logging
silenced). One run each; prints times and the ratio.

Goal: vorn takes at least 10x less time.
"""

import logging
import time

import optuna

import vorn

N_TRIALS = 1000

SPACE = [
    {"type": "float", "name": "lr", "low": 1e-5, "high": 1e-1, "scale": "log"},
    {"type": "float", "name": "dropout", "low": 0.0, "high": 0.5},
    {"type": "int", "name": "units", "low": 16, "high": 512},
    {"type": "categorical", "name": "activation", "choices": ["relu", "tanh", "gelu"]},
]


def score(lr, dropout, units, activation):
    return lr * units + dropout + (activation == "relu")


def run_vorn():
    study = vorn.Study("bench", SPACE, "random", N_TRIALS, [("score", "maximize")], seed=42)
    start = time.perf_counter()
    study.run(lambda p: {"score": score(p["lr"], p["dropout"], p["units"], p["activation"])})
    elapsed = time.perf_counter() - start
    assert study.n_trials == N_TRIALS
    return elapsed


def run_optuna():
    optuna.logging.set_verbosity(optuna.logging.ERROR)
    logging.getLogger("optuna").setLevel(logging.ERROR)

    def objective(trial):
        return score(
            trial.suggest_float("lr", 1e-5, 1e-1, log=True),
            trial.suggest_float("dropout", 0.0, 0.5),
            trial.suggest_int("units", 16, 512),
            trial.suggest_categorical("activation", ["relu", "tanh", "gelu"]),
        )

    start = time.perf_counter()
    study = optuna.create_study(direction="maximize", sampler=optuna.samplers.RandomSampler(seed=42))
    study.optimize(objective, n_trials=N_TRIALS)
    elapsed = time.perf_counter() - start
    assert len(study.trials) == N_TRIALS
    return elapsed


def main():
    t_vorn, t_optuna = run_vorn(), run_optuna()
    print(f"random study of {N_TRIALS} trials over {len(SPACE)} dimensions, trivial executor")
    print(f"  vorn Study.run    {t_vorn * 1e3:9.2f} ms")
    print(f"  Optuna random     {t_optuna * 1e3:9.2f} ms")
    print(f"  Optuna / vorn     {t_optuna / t_vorn:9.2f}x   (goal >= 10)")


if __name__ == "__main__":
    main()
