"""The Python post-processor's worker program with a time stamp at each step of a request, for the
stage table of py_python_postprocessor.py. Started in the worker's place (argv[1] the worker
program, the rest its options, as Kestrum gives them), it wraps the program's steps and, for each
"forward", writes the time.perf_counter() of each step's end (STAMPS, in that order) as float64
into the next row of the file that QV_BENCH_STAGE_FILE names, as long as the file has room.
perf_counter is the system's monotonic clock, the same in every process, so the rows line up
with the stamps of the process that sent the requests. A renamed step of the worker fails here,
loudly, rather than being left out of the table."""

import importlib.util
import mmap
import os
import struct
import sys
import time

import zmq

STAGE_FILE_VARIABLE = "QV_BENCH_STAGE_FILE"
STAMPS = ("woken", "header_in", "header_out", "received", "handle_in", "timed_in", "run_in", "run_out",
          "timed_out", "handle_out", "seal_in", "seal_out", "reply_sent", "sent")
ROW = struct.Struct("<%dd" % len(STAMPS))
AT = {name: index for index, name in enumerate(STAMPS)}


class Stamps:
    def __init__(self, path):
        self._file = open(path, "r+b")
        self._map = mmap.mmap(self._file.fileno(), 0)
        self._rows = len(self._map) // ROW.size
        self._written = 0
        self.row = [0.0] * len(STAMPS)
        self.first = True  # the next frame received is a message's first
        self.forward = False

    def commit(self):
        if self.forward and self._written < self._rows:
            ROW.pack_into(self._map, self._written * ROW.size, *self.row)
            self._written += 1
        self.first, self.forward = True, False


def main():
    path = os.environ.get(STAGE_FILE_VARIABLE)
    if len(sys.argv) < 2 or not path:
        print("usage: %s=FILE py_pp_stage_worker.py WORKER_PROGRAM OPTIONS..." % STAGE_FILE_VARIABLE, file=sys.stderr)
        return 2
    stamps = Stamps(path)
    row, now = stamps.row, time.perf_counter
    # The stamps' own cost kept out of the steps they time: each stamp is one store of a clock
    # reading at a fixed place, the socket's calls are the worker's own (the binding's send, which
    # the worker calls, and its recv), and no flag enum is made per call.
    recv, send = zmq.Socket.recv, zmq.Socket.send
    woken, reply_sent, sent, more = AT["woken"], AT["reply_sent"], AT["sent"], int(zmq.SNDMORE)

    class StampingSocket(zmq.Socket):
        def recv(self, flags=0, copy=True, track=False):
            frame = recv(self, flags, copy, track)
            if stamps.first:
                row[woken] = now()
                stamps.first = False
            return frame

        def send(self, data, flags=0, copy=True, track=False, routing_id=None, group=None):
            tracker = send(self, data, flags, copy, track, routing_id, group)
            if flags & more:
                row[reply_sent] = now()
            else:
                row[sent] = now()
                stamps.commit()
            return tracker

    class StampingContext(zmq.Context):
        _socket_class = StampingSocket

    zmq.Context = StampingContext  # the worker makes its context after this

    program = sys.argv[1]
    spec = importlib.util.spec_from_file_location("pproc_worker", program)
    worker = importlib.util.module_from_spec(spec)
    sys.modules["pproc_worker"] = worker
    spec.loader.exec_module(worker)

    def stamped(owner, name, before, after):
        original, before, after = getattr(owner, name), AT[before], AT[after]

        def step(*arguments):
            row[before] = now()
            try:
                return original(*arguments)
            finally:
                row[after] = now()

        setattr(owner, name, step)

    stamped(worker.Channel, "_header", "header_in", "header_out")
    stamped(worker.Channel, "seal", "seal_in", "seal_out")
    receive, handle, timed = worker.Channel.receive, worker.Worker.handle, worker.Worker._timed

    received, handle_in, handle_out = AT["received"], AT["handle_in"], AT["handle_out"]
    timed_in, run_in, run_out, timed_out = AT["timed_in"], AT["run_in"], AT["run_out"], AT["timed_out"]

    def receive_stamped(self, socket):
        opened = receive(self, socket)
        row[received] = now()
        return opened

    def handle_stamped(self, request, frames):
        stamps.forward = request.get("action") == "forward"
        row[handle_in] = now()
        try:
            return handle(self, request, frames)
        finally:
            row[handle_out] = now()

    def timed_stamped(self, function, *arguments):
        def run(*inner):
            row[run_in] = now()
            try:
                return function(*inner)
            finally:
                row[run_out] = now()

        row[timed_in] = now()
        try:
            return timed(self, run, *arguments)
        finally:
            row[timed_out] = now()

    worker.Channel.receive = receive_stamped
    worker.Worker.handle = handle_stamped
    worker.Worker._timed = timed_stamped
    sys.argv = [program] + sys.argv[2:]
    return worker.main()


if __name__ == "__main__":
    sys.exit(main())
