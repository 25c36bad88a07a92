"""A served local zoo: a model file without "Checksum", a file that does not parse, a link that
loops and a name that is not UTF-8 are left out with one warning per file in the error log, naming
the file and why; files that are not models (label dictionaries) are left out without one. The
serve command's ready line counts what is served; a rescan goes zoo by zoo."""

import json
import os
import re

import pytest

import Kestrum
import pelorin

from server_peers import MIB, dummy_model, serve_drained, serve_ready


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


def error_log_bytes(app_data_dir):
    return b"".join(path.read_bytes() for path in sorted((app_data_dir / "traces").glob("qv_log.Kestrum*.txt")))


def left_out(path, reason, kind="file"):
    return b"Model zoo %s '%s' is left out of the served zoo: %s" % (kind.encode(), os.fsencode(path), reason.encode())


def test_odd_entries_cost_the_zoo_only_themselves_each_named_once_in_the_error_log(tmp_path, app_data_dir):
    zoo = tmp_path / "odd"
    zoo.mkdir()
    (zoo / "good.json").write_text(json.dumps(dummy_model()))
    os.symlink("loop", zoo / "loop")
    os.symlink("b", zoo / "a")
    os.symlink("a", zoo / "b")
    os.symlink("m.json", zoo / "m.json")
    (zoo / "broken.json").write_text('{"ConfigVersion": 11,')
    root = os.fsencode(zoo)
    with open(os.path.join(root, b"caf\xe9.json"), "w") as f:
        f.write(json.dumps(dummy_model()))
    os.mkdir(os.path.join(root, b"d\xe9j\xe0"))
    with open(os.path.join(root, b"d\xe9j\xe0", b"inner.json"), "w") as f:
        f.write(json.dumps(dummy_model()))
    loop = "Too many levels of symbolic links"
    expected = [left_out(zoo / "m.json", loop), left_out(zoo / "loop", loop), left_out(zoo / "a", loop),
                left_out(zoo / "b", loop),
                left_out(os.path.join(root, b"caf\xe9.json"), "its name is not valid UTF-8"),
                left_out(os.path.join(root, b"d\xe9j\xe0"), "its name is not valid UTF-8", "folder"),
                # The parser's own words.
                left_out(zoo / "broken.json", "Error loading model 'broken': [json.exception.parse_error.101] parse "
                                              "error at line 1, column 22: syntax error while parsing object key - "
                                              "unexpected end of input; expected string literal\n")]
    before = [error_log_bytes(app_data_dir).count(line) for line in expected]
    # Both servers serve the one zoo, which says once what it left out.
    with Kestrum.Server(0, str(zoo), "asio", host="127.0.0.1") as tcp, \
            Kestrum.Server(0, str(zoo), "http", host="127.0.0.1") as web:
        for server, protocol in ((tcp, "asio"), (web, "http")):
            server.start()
            assert server.models() == ["good"]
            url = "%s://127.0.0.1:%d" % (protocol, server.port)
            assert [m.name for m in pelorin.get_modelzoo_list(url)] == ["good"]
            pelorin.zoo_manage(url, {"rescan": True})
            assert pelorin.find_model(url, pelorin.ModelQuery("good")).name == "good"  # the whole zoo answers
    text = error_log_bytes(app_data_dir)
    assert [text.count(line) - count for line, count in zip(expected, before)] == [1] * len(expected), text[-3000:]


def serve_ready_line(serve_command, zoo):
    child = serve_command([str(zoo), "--port", "0", "--host", "127.0.0.1"], stderr=None)
    line, _ = serve_ready(child)
    assert serve_drained(child)[0] == 0
    return line


LEFT_OUT = r"; 1 file left out, the error log /\S+/traces/qv_log\.Kestrum\S*\.txt says why"


def test_the_serve_commands_ready_line_counts_the_models_and_says_when_there_are_none(tmp_path, serve_command):
    zoo = tmp_path / "zoo"
    zoo.mkdir()
    ready = lambda: serve_ready_line(serve_command, zoo)  # noqa: E731
    assert ready().endswith(", ready; the zoo serves no model\n")
    (zoo / "broken.json").write_text("{not json")
    for name in ("b", "a", "f", "c", "e", "d"):
        (zoo / ("%s.json" % name)).write_text(json.dumps(dummy_model()))
    assert re.search(", ready; 6 models: a, b, c, d, e, \\.\\.\\." + LEFT_OUT + "\n$", ready())
    (zoo / "broken.json").unlink()
    for name in ("b", "c", "d", "e", "f"):
        (zoo / ("%s.json" % name)).unlink()
    assert ready().endswith(", ready; 1 model: a\n")
    (zoo / "b\nkestrum-serve: forged\x1b[2J.json").write_text(json.dumps(dummy_model()))
    assert ready().endswith(", ready; 2 models: a, b\\nkestrum-serve: forged\\x1b[2J\n")


def test_a_rescan_goes_zoo_by_zoo_forgets_stopped_servers_and_reads_label_files_anew(tmp_path):
    import shutil

    gone, live = tmp_path / "gone", tmp_path / "live"
    for zoo in (gone, live):
        zoo.mkdir()
        (zoo / "dummy.json").write_text(json.dumps(dummy_model()))
    (live / "labelled.json").write_text(json.dumps(dummy_model(POST_PROCESS=[{"LabelsPath": "labels.json"}])))
    (live / "labels.json").write_text(json.dumps({"0": "cat"}))
    stopped = Kestrum.Server(0, str(gone), "asio", host="127.0.0.1")
    stopped.start()
    with Kestrum.Server(0, str(live), "asio", host="127.0.0.1") as server:
        server.start()
        url = "asio://127.0.0.1:%d" % server.port
        assert pelorin.AIModelAsync(url, "labelled").label_dictionary() == {"0": "cat"}
        stopped.stop()
        del stopped
        shutil.rmtree(gone)
        (live / "new.json").write_text(json.dumps(dummy_model()))
        (live / "labels.json").write_text(json.dumps({"0": "dog"}))  # the same Checksum
        assert pelorin.zoo_manage(url, {"rescan": True}) is None
        assert [m.name for m in pelorin.get_modelzoo_list(url)] == ["dummy", "labelled", "new"]
        assert pelorin.AIModelAsync(url, "labelled").label_dictionary() == {"0": "dog"}
        # A served zoo that fails its rescan is named; the table it had stays.
        shutil.rmtree(live)
        with pytest.raises(RuntimeError) as failed:
            pelorin.zoo_manage(url, {"rescan": True})
        assert re.search(r"Model zoo rescan failed for 1 of \d+ zoos?: '%s': filesystem error: " % re.escape(str(live)),
                         str(failed.value)), str(failed.value)
        assert [m.name for m in pelorin.get_modelzoo_list(url)] == ["dummy", "labelled", "new"]


HUGE_LABELS_SIZE = 16 * MIB + 1


def test_a_model_that_cannot_be_served_is_left_out_at_the_start_and_one_left_with_none_is_not_ready(
        tmp_path, app_data_dir, serve_command):
    """Its files are checked when the server starts, not at its first frame: a file it names that
    is not there, a labels file that does not parse; a DUMMY model reads no model file."""
    zoo = tmp_path / "zoo"
    zoo.mkdir()
    (zoo / "bad_labels.txt").write_text("{\"0\": ")  # not a ".json" file: no zoo file left out itself
    unservable = {
        "no_labels": (dummy_model(POST_PROCESS=[{"LabelsPath": "absent.json"}]),
                      "the file '%s' that its LabelsPath names is not there" % (zoo / "absent.json")),
        "broken_labels": (dummy_model(POST_PROCESS=[{"LabelsPath": "bad_labels.txt"}]),
                          "its labels file '%s' does not parse: " % (zoo / "bad_labels.txt")),
        # An object that parses, past the bound the label dictionaries' loader holds it to: it
        # once passed, the server ready for a model whose labels no client could have.
        "huge_labels": (dummy_model(POST_PROCESS=[{"LabelsPath": "huge_labels.txt"}]),
                        "its labels file '%s' holds %d bytes, more than the %d a labels file may hold"
                        % (zoo / "huge_labels.txt", HUGE_LABELS_SIZE, 16 * MIB)),
    }
    (zoo / "huge_labels.txt").write_text('{"0": "%s"}' % ("x" * (HUGE_LABELS_SIZE - 9)))
    for name, (model, _) in unservable.items():
        (zoo / ("%s.json" % name)).write_text(json.dumps(model))
    child = serve_command([str(zoo), "--port", "0", "--host", "127.0.0.1", "--protocol", "http"])
    line, ready = serve_ready(child)
    assert not ready and re.fullmatch(r"kestrum-serve: serving \S+ on http port (\d+), not ready: no model of the zoo "
                                      r"can be served; the zoo serves no model; %d files left out, the error log "
                                      r"/\S+ says why\n" % len(unservable), line), line
    port = int(line.split(" port ")[1].split(",")[0])
    import http.client
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("GET", "/v1/ready")
    assert connection.getresponse().status == 503
    connection.close()
    assert serve_drained(child)[0] == 0
    text = error_log_bytes(app_data_dir)
    for name, (_, reason) in unservable.items():
        assert left_out(zoo / ("%s.json" % name), reason) in text, text[-3000:]

    (zoo / "good.json").write_text(json.dumps(dummy_model(POST_PROCESS=[{"LabelsPath": "labels.json"}])))
    (zoo / "labels.json").write_text(json.dumps({"0": "cat"}))
    assert re.search(", ready; 1 model: good; %d files left out, the error log /\\S+ says why\n$" % len(unservable),
                     serve_ready_line(serve_command, zoo))
