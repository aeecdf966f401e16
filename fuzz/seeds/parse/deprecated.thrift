cpp_include '<vector>'
senum E { 'a', "b" }
struct S { 1: slist s, 2: map cpp_type 'M' <i8, i16> m, 3: list<E> e }
