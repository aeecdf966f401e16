struct S { string a; i32 b, 5: i32 c; optional bool d }
union U { 1: i32 a, 2: string b, }
