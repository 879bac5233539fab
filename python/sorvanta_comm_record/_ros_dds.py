"""ROS 2 topics over DDS through Eclipse Cyclone DDS, without ROS.

What makes a DDS topic a ROS 2 topic is ROS 2's naming: the DDS topic is
"rt" + the topic name ("rt/tactile"), and each type is named
`pkg::msg::dds_::Type_`. The types are final (not extensible), so that their
payload is the plain CDR that ROS 2 sends. Writers are handed payloads built
as bytes (`_ros_cdr`); the types here give the topics their names and let a
subscriber of this package decode them.
"""

# No postponed annotations here: the binding reads the fields' types at run time.

import time
from dataclasses import dataclass
from typing import Any

from ._extras import require

require("cyclonedds", "ros", "publishing ROS 2 topics")

import cyclonedds.idl.annotations as annotate  # noqa: E402
from cyclonedds._clayer import ddspy_write_ts  # noqa: E402
from cyclonedds.core import DDSStatus, Policy, Qos, WaitSet  # noqa: E402
from cyclonedds.domain import DomainParticipant  # noqa: E402
from cyclonedds.idl import IdlStruct  # noqa: E402
from cyclonedds.idl.types import float32, int32, sequence, uint8, uint32  # noqa: E402
from cyclonedds.pub import DataWriter  # noqa: E402
from cyclonedds.topic import Topic  # noqa: E402
from cyclonedds.util import duration  # noqa: E402


@dataclass
@annotate.final
class Time(IdlStruct, typename="builtin_interfaces::msg::dds_::Time_"):
    sec: int32
    nanosec: uint32


@dataclass
@annotate.final
class Header(IdlStruct, typename="std_msgs::msg::dds_::Header_"):
    stamp: Time
    frame_id: str


@dataclass
@annotate.final
class ChannelFloat32(IdlStruct, typename="sensor_msgs::msg::dds_::ChannelFloat32_"):
    name: str
    values: sequence[float32]


@dataclass
@annotate.final
class TactileState(IdlStruct, typename="tactile_msgs::msg::dds_::TactileState_"):
    header: Header
    sensors: sequence[ChannelFloat32]


@dataclass
@annotate.final
class Image(IdlStruct, typename="sensor_msgs::msg::dds_::Image_"):
    header: Header
    height: uint32
    width: uint32
    encoding: str
    is_bigendian: uint8
    step: uint32
    data: sequence[uint8]


DEPTH = 100            # keep last, reliable: what a default ROS 2 subscriber asks
SENSOR_DATA_DEPTH = 5  # keep last, best effort: ROS 2's sensor-data profile


def qos(best_effort: bool) -> Qos:
    if best_effort:
        return Qos(Policy.Reliability.BestEffort, Policy.Durability.Volatile,
                   Policy.History.KeepLast(SENSOR_DATA_DEPTH))
    return Qos(Policy.Reliability.Reliable(max_blocking_time=duration(milliseconds=100)),
               Policy.Durability.Volatile, Policy.History.KeepLast(DEPTH))


def dds_topic(topic: str) -> str:
    """The DDS name of a ROS 2 topic: "/tactile" -> "rt/tactile"."""
    return "rt" + topic


class Participant:
    """A DDS participant on `domain` with a writer per topic."""

    def __init__(self, domain: int) -> None:
        self.participant: Any = DomainParticipant(domain)
        self.writers: dict[str, Any] = {}

    def writer(self, topic: str, kind: type, best_effort: bool) -> Any:
        qos_ = qos(best_effort)
        dds = Topic(self.participant, dds_topic(topic), kind, qos=qos_)
        writer = DataWriter(self.participant, dds, qos=qos_)
        self.writers[topic] = writer
        return writer

    def close(self) -> None:
        # Deleting the participant deletes its writers and topics with it; the
        # binding's own deletion (what it does when an entity is dropped) is
        # called here so that subscribers see the writers leave at once.
        self.writers.clear()
        if self.participant is not None:
            self.participant.__del__()
            self.participant = None


def write(writer: Any, payload: bytes, timestamp_ns: int) -> None:
    """Hands one serialised sample (a multiple of 4 bytes) to `writer`, with the
    stamp as its source timestamp."""
    if ddspy_write_ts(writer._ref, payload, timestamp_ns) < 0:
        raise RuntimeError("cannot publish on %s" % writer.topic.name)


def matched(writer: Any) -> int:
    """Subscribers matched to `writer` right now."""
    return int(writer.get_publication_matched_status().current_count)


def wait_matched(participant: Participant, writer: Any, count: int, timeout: float) -> bool:
    """Waits up to `timeout` seconds until `count` subscribers match `writer`."""
    # A writer is its own status condition: the wait set wakes when its
    # matched subscriptions change.
    writer.set_status_mask(DDSStatus.PublicationMatched)
    waitset = WaitSet(participant.participant)
    waitset.attach(writer)
    deadline = time.monotonic() + timeout
    try:
        while matched(writer) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            # Reading the status (in matched()) clears it: the wait ends at the next change.
            waitset.wait(duration(seconds=min(left, 0.1)))
        return True
    finally:
        waitset.detach(writer)
