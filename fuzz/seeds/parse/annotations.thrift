typedef list<i32 (a = 'b')> (c = "d") L (e = 'f');
enum E { A = 1 (x = 'y'); B } (e = 'f')
struct S (x = 'y', z) { 1: required L (k = 'v') l = [1] (w = '1'); } (s = 't')
service V (a = 'b') { oneway void ping() (c = 'd') } (e = 'f')
