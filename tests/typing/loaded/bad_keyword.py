import keywords_thrift

route = keywords_thrift.Route(from_="a", to="b")
route.from_ = 1  # expect: Incompatible types in assignment (expression has type "int", variable has type "Optional[str]")
# "class" cannot be spelt ("class_" is another field): it is keyword-only from there.
keywords_thrift.Route("a", "b", 3)  # expect: Too many positional arguments for "Route"
