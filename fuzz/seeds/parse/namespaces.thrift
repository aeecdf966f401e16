namespace py.twisted a.b.c
namespace * all
namespace java "com.example"
