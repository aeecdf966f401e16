enum Color { RED = 3 }
struct P { 1: i32 x, 2: list<P> kids, 3: Color c }
const P V = {'x': 1, 'kids': [{'x': 2, 'c': Color.RED}]}
const map<string, list<i32>> M = {'a': [1], 'b': []}
const set<i64> S = [1, 1]
const i64 R = S2
const i32 S2 = 4
const bool T = true
