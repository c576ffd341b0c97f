import vorn


def test_version_is_exported_from_the_extension():
    assert vorn.__version__ == "0.2.5"
    assert vorn._vorn.__version__ == "0.2.5"
