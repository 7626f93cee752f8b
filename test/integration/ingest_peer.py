#!/usr/bin/python3
"""An ingest server that shares no code with the program under test: Python's gRPC runtime
serves /kelmar.agent.v1alpha1.ingest.Ingest/PutEvents as raw bytes and decodes each request
with a descriptor set built from the protocol file.

It serves one call, checks what the protocol fixes (field numbers, the enum value of MODIFIED,
the bearer metadata) and writes JSON lines on standard error: {"msg": "listening", "port": P}
once ready, then {"msg": "report", ...} after the call. Exit status 0 when every check passed.
"""
import argparse
import json
import sys
import threading
from concurrent import futures

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory


def emit(obj):
    sys.stderr.write(json.dumps(obj) + "\n")
    sys.stderr.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--descriptor-set", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--token", required=True)
    args = ap.parse_args()

    fds = descriptor_pb2.FileDescriptorSet()
    with open(args.descriptor_set, "rb") as f:
        fds.ParseFromString(f.read())
    pool = descriptor_pool.DescriptorPool()
    for fd in fds.file:
        pool.Add(fd)
    request_desc = pool.FindMessageTypeByName("kelmar.agent.v1alpha1.ingest.PutEventsRequest")
    request_cls = message_factory.MessageFactory(pool).GetPrototype(request_desc)
    event_type_enum = pool.FindEnumTypeByName("kelmar.agent.v1alpha1.ingest.EventType")

    errors = []
    events = []
    metadata = {}
    done = threading.Event()

    def check(cond, what):
        if not cond:
            errors.append(what)

    def put_events(request_iterator, context):
        try:
            for key, value in context.invocation_metadata():
                metadata[key] = value
            for raw in request_iterator:
                req = request_cls()
                req.ParseFromString(raw)
                by_number = {fd.number: (fd.name, value) for fd, value in req.event.ListFields()}
                check(1 in by_number and by_number[1][0] == "cluster_id", "cluster_id is not field 1")
                check(2 in by_number and by_number[2][0] == "resource_type", "resource_type is not field 2")
                check(3 in by_number and by_number[3][0] == "event_type", "event_type is not field 3")
                event_type = by_number.get(3, ("", 0))[1]
                check(event_type == 2 and event_type_enum.values_by_number[2].name == "MODIFIED",
                      "event_type is not MODIFIED (2)")
                # The same facts straight off the wire: field 1 length-delimited first, field 3 varint 2.
                event_bytes = req.event.SerializeToString()
                check(event_bytes[:1] == b"\x0a", "the event does not start with field 1")
                check(b"\x18\x02" in event_bytes, "no field 3 varint 2 in the event")
                rt = req.event.resource_type
                events.append({
                    "cluster_id": req.event.cluster_id,
                    "group": rt.group, "version": rt.version, "resource": rt.resource,
                    "event_type": event_type_enum.values_by_number[event_type].name,
                    "object_json": req.event.object_json.decode("utf-8", "replace"),
                })
            check(metadata.get("authorization") == "Bearer " + args.token,
                  "authorization metadata is not the bearer agent token")
            return b""  # PutEventsResponse has no fields
        finally:
            done.set()

    handler = grpc.method_handlers_generic_handler(
        "kelmar.agent.v1alpha1.ingest.Ingest",
        {"PutEvents": grpc.stream_unary_rpc_method_handler(put_events)})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    server.add_generic_rpc_handlers((handler,))
    with open(args.key, "rb") as f:
        key = f.read()
    with open(args.cert, "rb") as f:
        cert = f.read()
    port = server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials([(key, cert)]))
    server.start()
    emit({"msg": "listening", "port": port})
    if not done.wait(60):
        errors.append("no call arrived")
    server.stop(2).wait()
    keys = sorted(k for k in metadata if not k.startswith(":") and k not in ("user-agent", "te", "content-type",
                                                                            "grpc-accept-encoding", "grpc-timeout"))
    emit({"msg": "report", "events": events, "metadataKeys": keys, "errors": errors})
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
