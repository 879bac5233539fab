"""A DDS subscriber (cyclonedds) of a ROS 2 topic of this package, for the tests.

    python dds_subscriber.py DOMAIN TOPIC tactile|image COUNT [best_effort]

Prints "ready" once its reader exists, "matched" once it has met a writer, then
one JSON line per message until COUNT messages (COUNT 0: until the writer
leaves, which a reliable writer does once its messages are acknowledged)
or 20 s without one (3 s for a best-effort reader, which does not get what
is lost on the way). A TactileState line holds the stamp, the
frame id and each skin's name and values; an Image line its fields and data.
"""

import json
import sys
import time

from cyclonedds.core import DDSStatus, Policy, Qos, WaitSet
from cyclonedds.domain import DomainParticipant
from cyclonedds.internal import InvalidSample
from cyclonedds.sub import DataReader
from cyclonedds.topic import Topic
from cyclonedds.util import duration

from sorvanta_comm_record import _ros_dds as dds


def main():
    domain, topic, kind, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    best_effort = len(sys.argv) > 5 and sys.argv[5] == "best_effort"
    participant = DomainParticipant(domain)
    qos = dds.qos(best_effort)
    types = {"tactile": dds.TactileState, "image": dds.Image}
    topic = Topic(participant, dds.dds_topic(topic), types[kind], qos=qos)
    # The reader keeps every sample until taken (what the writer offers is
    # matched as it is; a reader's own history is its own).
    reader = DataReader(participant, topic, qos=Qos(qos[Policy.Reliability],
                                                   Policy.Durability.Volatile,
                                                   Policy.History.KeepAll))
    print("ready", flush=True)
    # Discovery runs both ways: the writer may know this reader before this
    # reader knows the writer, and what it sends until then is not for it.
    reader.set_status_mask(DDSStatus.SubscriptionMatched)
    waitset = WaitSet(participant)
    waitset.attach(reader)
    deadline = time.monotonic() + 30
    while reader.get_subscription_matched_status().current_count < 1:
        if time.monotonic() > deadline:
            print("no writer", flush=True)
            return
        waitset.wait(duration(milliseconds=100))
    waitset.detach(reader)
    print("matched", flush=True)
    idle = 3 if best_effort else 20
    got, last = 0, time.monotonic()
    while (got < count or not count) and time.monotonic() - last < idle:
        if not count and reader.get_subscription_matched_status().current_count == 0:
            while True:   # what came before it left
                taken = reader.take(N=1000)
                emit(taken, kind)
                if not taken:
                    break
            break
        for msg in reader.take_iter(timeout=duration(milliseconds=200)):
            got += emit([msg], kind)
            last = time.monotonic()
            if count and got >= count:
                break


def emit(messages, kind):
    """Prints a JSON line per message (not for what tells a writer left); returns
    how many."""
    messages = [msg for msg in messages if not isinstance(msg, InvalidSample)]
    for msg in messages:
        line = {"sec": msg.header.stamp.sec, "nanosec": msg.header.stamp.nanosec,
                "frame_id": msg.header.frame_id, "received": time.time()}
        if kind == "tactile":
            line["sensors"] = [[s.name, list(s.values)] for s in msg.sensors]
        else:
            line.update(height=msg.height, width=msg.width, encoding=msg.encoding,
                        is_bigendian=msg.is_bigendian, step=msg.step,
                        data=bytes(msg.data).hex())
        print(json.dumps(line), flush=True)
    return len(messages)


if __name__ == "__main__":
    main()
