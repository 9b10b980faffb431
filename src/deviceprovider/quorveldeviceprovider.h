/* The ports as GStreamer's device monitor lists them: each node named
 * quorvel* in /dev (or the folder QUORVEL_DEVICE_DIR names) is an
 * Audio/Source and an Audio/Sink device, whose element is a quorvelsrc or
 * quorvelsink on that node. */
#ifndef GST_QUORVEL_DEVICE_PROVIDER_H
#define GST_QUORVEL_DEVICE_PROVIDER_H

#include <gst/gst.h>

G_BEGIN_DECLS

/* the folder watched when QUORVEL_DEVICE_DIR is not set, and the prefix of
 * the nodes listed */
#define QUORVEL_DEVICE_DIR "/dev"
#define QUORVEL_NODE_PREFIX "quorvel"

#define GST_TYPE_QUORVEL_DEVICE_PROVIDER \
  (gst_quorvel_device_provider_get_type ())
G_DECLARE_FINAL_TYPE (GstQuorvelDeviceProvider, gst_quorvel_device_provider,
    GST, QUORVEL_DEVICE_PROVIDER, GstDeviceProvider)

#define GST_TYPE_QUORVEL_DEVICE (gst_quorvel_device_get_type ())
G_DECLARE_FINAL_TYPE (GstQuorvelDevice, gst_quorvel_device, GST,
    QUORVEL_DEVICE, GstDevice)

G_END_DECLS

#endif
