#pragma once

namespace vellumor::persistence {

class DatabaseConnection;

// Looks at the database the way the health answer needs, at most once a
// second whoever asks: reads the first row of each table that holds the
// author's work (a damaged table root fails even that, and is noted as a
// damaged file), and, while the disk is noted full, whether room was made.
// Never throws. Thread-safe; reads on the calling thread's connection.
void probe_storage(DatabaseConnection& db);

}  // namespace vellumor::persistence
