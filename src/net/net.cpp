// Anchors the transport library; the transports live in headers beside it.
