// Anchors the transport library; see framer.hpp and connection.hpp beside it.
