"""The Worker class: its surface, the constructor's argument errors and the
repr. Serving and the machine summary are in test_worker_serve.py."""

import pytest

import vorn
from vorn import Worker

SIGNATURE = ("(port=8080, tags=None, token=None, cpus=None, memory=None, gpus=None, max_concurrent=4, "
             "worker_id=None, coordinator=None)")


def test_class_surface():
    assert vorn.Worker is vorn._vorn.Worker
    assert Worker.__text_signature__ == SIGNATURE
    assert Worker.__doc__ == (
        "A Vorn worker that can be started from Python.\n\nUsage:\n"
        "    from vorn import Worker\n"
        '    w = Worker(port=8080, tags=["gpu", "training"], token="secret")\n'
        "    w.serve()  # blocks, serving requests"
    )


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(port=None), TypeError, "port"),
        (dict(port="80"), TypeError, "port"),
        (dict(port=-1), OverflowError, "port"),
        (dict(port=65536), OverflowError, "port"),
        (dict(tags="gpu"), TypeError, "argument 'tags': Can't extract `str` to `Vec`"),
        (dict(tags=["gpu", 2]), TypeError, "tags"),
        (dict(tags={"gpu"}), TypeError, "tags"),
        (dict(token=1), TypeError, "token"),
        (dict(cpus=-1), OverflowError, "cpus"),
        (dict(cpus=1.5), TypeError, "cpus"),
        (dict(memory=2**64), OverflowError, "memory"),
        (dict(gpus="1"), TypeError, "gpus"),
        (dict(max_concurrent=None), TypeError, "max_concurrent"),
        (dict(worker_id=b"w"), TypeError, "worker_id"),
        (dict(coordinator=1), TypeError, "coordinator"),
        (dict(colour="red"), TypeError, "colour"),
    ],
)
def test_constructor_argument_errors_name_the_argument(kwargs, error, text):
    with pytest.raises(error) as err:
        Worker(**kwargs)
    assert text in str(err.value)


def test_too_many_positional_arguments():
    with pytest.raises(TypeError):
        Worker(1, None, None, None, None, None, 4, None, None, "extra")


def test_positional_arguments_in_signature_order():
    w = Worker(9000, ["a"], "tok", 2, 2**64 - 1, 0, 0, "id", "http://c")
    assert repr(w) == 'Worker(port=9000, tags=["a"], auth=true)'


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({}, "Worker(port=8080, tags=[], auth=false)"),
        (dict(port=0, tags=["gpu", "training"]), 'Worker(port=0, tags=["gpu", "training"], auth=false)'),
        (dict(port=65535, token=""), "Worker(port=65535, tags=[], auth=true)"),
        (dict(tags=("",)), 'Worker(port=8080, tags=[""], auth=false)'),
        (dict(tags=['say "hi"', "back\\slash", "it's"]),
         r'Worker(port=8080, tags=["say \"hi\"", "back\\slash", "it' + "'" + r's"], auth=false)'),
        (dict(tags=["a\nb\rc\td\0e"]), r'Worker(port=8080, tags=["a\nb\rc\td\0e"], auth=false)'),
        (dict(tags=["\x7f\x1b\u200b\u00e9\u4e2d"]), 'Worker(port=8080, tags=["\\u{7f}\\u{1b}\\u{200b}\u00e9\u4e2d"], auth=false)'),
    ],
)
def test_repr(kwargs, text):
    assert repr(Worker(**kwargs)) == text


def test_repr_never_shows_the_token():
    assert "s3cr3t-token" not in repr(Worker(token="s3cr3t-token"))


def test_uninitialised_worker_refuses_every_method():
    w = Worker.__new__(Worker)
    for call in (repr, lambda o: o.info(), lambda o: o.serve()):
        with pytest.raises(TypeError):
            call(w)
