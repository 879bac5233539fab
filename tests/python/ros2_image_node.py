"""A ROS 2 node (rclpy) that prints the sensor_msgs/Image messages of a topic.

Run by the ROS 2 test environment's Python (scripts/setup.sh makes it):

    python ros2_image_node.py TOPIC COUNT

Prints "ready" once subscribed, then one JSON line per message (stamp,
frame id, size, encoding, step, the first pixel as a little-endian uint16 and
the data's length) until COUNT messages or 20 s without one.
"""

import json
import sys
import time

import rclpy
from rclpy.qos import QoSProfile, ReliabilityPolicy, DurabilityPolicy, HistoryPolicy
from sensor_msgs.msg import Image


def main():
    topic, count = sys.argv[1], int(sys.argv[2])
    rclpy.init()
    node = rclpy.create_node("sorvanta_test_listener")
    got = []
    last = [time.monotonic()]

    def on_image(msg):
        data = bytes(msg.data)
        got.append(msg)
        last[0] = time.monotonic()
        print(json.dumps({"sec": msg.header.stamp.sec, "nanosec": msg.header.stamp.nanosec,
                          "frame_id": msg.header.frame_id, "height": msg.height,
                          "width": msg.width, "encoding": msg.encoding,
                          "is_bigendian": msg.is_bigendian, "step": msg.step,
                          "first": int.from_bytes(data[:2], "little"), "size": len(data)}),
              flush=True)

    qos = QoSProfile(reliability=ReliabilityPolicy.RELIABLE, durability=DurabilityPolicy.VOLATILE,
                     history=HistoryPolicy.KEEP_LAST, depth=1000)
    node.create_subscription(Image, topic, on_image, qos)
    print("ready", flush=True)
    while len(got) < count and time.monotonic() - last[0] < 20:
        rclpy.spin_once(node, timeout_sec=0.1)
    node.destroy_node()
    rclpy.shutdown()


if __name__ == "__main__":
    main()
