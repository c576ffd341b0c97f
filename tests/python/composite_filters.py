"""Differentiable filters (`_differentiable = True`): a chain of them compiles
to one Composite step, which a worker fits in one go (and trains through
PyTorch when its interpreter has it). node() pickles this module by value.
torch is imported inside the methods only, never at the top: the module then
names no requirement, and a worker runs it with the interpreter it has."""


def _is_tensor(x):
    t = type(x)
    return t.__name__ == "Tensor" and t.__module__ == "torch"


class Standardize:
    """No state_dict: what its fit returns is all it has."""

    _differentiable = True

    def fit(self, x, y):
        mean = sum(x) / len(x)
        return {"mean": mean, "std": (sum((v - mean) ** 2 for v in x) / len(x)) ** 0.5}

    def forward(self, x, state):
        if _is_tensor(x):
            return (x - state["mean"]) / state["std"]
        return [(v - state["mean"]) / state["std"] for v in x]


class Weights:
    """Keeps its weight on itself and says so with state_dict, as a torch
    module does."""

    _differentiable = True

    def __init__(self, weight):
        self.weight = weight

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        if _is_tensor(x):
            return x * self.weight
        return [v * self.weight for v in x]

    def state_dict(self):
        return {"weight": self.weight}

    def load_state_dict(self, state):
        self.weight = state["weight"]


class Linear:
    """A torch layer y = a * x + b, seeded. Locally (and in a worker's plain
    forward) it is given lists and answers lists; in a composite fit it is
    given the tensor of the filter before it and answers a tensor."""

    _differentiable = True

    def __init__(self):
        import torch

        torch.manual_seed(0)
        # Private: public attributes must be JSON, and they are the node's identity.
        self._layer = torch.nn.Linear(1, 1)

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        import torch

        t = x if _is_tensor(x) else torch.tensor(x, dtype=torch.float32)
        out = self._layer(t.reshape(-1, 1)).reshape(-1)
        return out if _is_tensor(x) else out.detach().tolist()

    def state_dict(self):
        return self._layer.state_dict()

    def load_state_dict(self, state):
        self._layer.load_state_dict(state)


class TrainedLinear(Linear):
    """A Linear with an optimizer: a worker's composite fit takes one step."""

    def __init__(self):
        import torch

        super().__init__()
        self._optimizer = torch.optim.SGD(self._layer.parameters(), lr=0.5)

    @property
    def optimizer(self):
        return self._optimizer
