// The service of the RPC client benchmark (bench/client_bench.py): served by
// Apache Thrift's C++ library, called by korvane and by Apache Thrift's
// Python client.

struct Address { 1: string street, 2: string city, 3: i32 zip }

struct Record {
  1: bool active, 2: i32 count, 3: i64 stamp, 4: double ratio, 5: string title,
  6: list<i32> numbers, 7: map<string, i64> counters, 8: Address home, 9: list<Address> places
}

service ClientBench {
  void ping(),
  Record echo(1: Record value),
}
