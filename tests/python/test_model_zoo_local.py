"""A served local zoo: a model file without "Checksum" is left out with one warning per file in
the error log, naming the file and the key; files that are not models (label dictionaries) are
left out without one."""

import json

import Kestrum
import pelorin

from server_peers import dummy_model


def error_log_text(app_data_dir):
    return "".join(path.read_text(errors="replace") for path in sorted((app_data_dir / "traces").glob("qv_log.Kestrum*.txt")))


def test_a_model_without_checksum_is_named_once_in_the_error_log(tmp_path, app_data_dir):
    unsummed = dummy_model()
    del unsummed["Checksum"]
    (tmp_path / "unsummed.json").write_text(json.dumps(unsummed))
    (tmp_path / "served.json").write_text(json.dumps(dummy_model()))
    (tmp_path / "labels.json").write_text(json.dumps({"0": "cat"}))
    warning = ("Model zoo file '%s' is left out of the served zoo: it has no top-level key 'Checksum', "
               "which every served model needs" % (tmp_path / "unsummed.json"))
    before = error_log_text(app_data_dir).count(warning)
    with Kestrum.Server(0, str(tmp_path)) as server:
        server.start()
        url = "asio://127.0.0.1:%d" % server.port
        assert [m.name for m in pelorin.get_modelzoo_list(url)] == ["served"]
        pelorin.zoo_manage(url, {"rescan": True})  # a second scan of the same file says nothing new
        assert [m.name for m in pelorin.get_modelzoo_list(url)] == ["served"]
    text = error_log_text(app_data_dir)
    assert text.count(warning) - before == 1, text[-2000:]
    assert str(tmp_path / "labels.json") not in text
