// Shared by the order service.
enum Currency { EUR = 1, USD = 2, GBP = 7 }

struct Money {
  1: required i64 cents,
  2: Currency currency = Currency.EUR,
}

exception NotFound {
  1: string what,
  2: i64 id,
}

service Pinger {
  void ping(),
  string echo(1: string text),
}
