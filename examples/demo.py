"""korvane demo: parse an IDL at run time and show what it declares."""

import pathlib

import korvane

HERE = pathlib.Path(__file__).resolve().parent


def heading(text):
    print()
    print(text)
    print("-" * len(text))


def main():
    parser = korvane.ThriftParser()
    # Includes are recorded, not followed: the demo parses the shared file
    # first and hands both texts over as one document.
    shared = (HERE / "shared.thrift").read_text()
    inventory = (HERE / "inventory.thrift").read_text()
    parser.parse(shared + "\n" + inventory)

    heading("Document")
    print("includes:  ", parser.list_includes())
    print("namespaces:", dict(sorted(parser.namespaces().items())))
    print("structs:   ", sorted(parser.list_structs()))
    print("services:  ", sorted(parser.list_services()))
    for name in sorted(parser.list_enums()):
        members = sorted(parser.get_enum(name).items(), key=lambda kv: kv[1])
        print(f"enum {name}:", ", ".join(f"{k}={v}" for k, v in members))

    heading("Struct Item (inherits Audit's fields)")
    item = parser.get_struct("Item")
    for field in item.fields:
        flag = "required" if field.required else "optional"
        print(f"  {field.id:>3}: {flag:<8} {field.name:<12} {field!r}")
    print("  the same struct under its include alias:", parser.get_struct("shared.Point"))

    heading("Service Catalog (inherits Health's methods)")
    catalog = parser.get_service("Catalog")
    for method in catalog.methods:
        args = ", ".join(f"{a.id}: {a.name}" for a in method.arguments)
        throws = ", ".join(e.name for e in method.exceptions)
        kind = "oneway " if method.oneway else ""
        print(f"  {kind}{method!r} ({args})" + (f" throws ({throws})" if throws else ""))

    heading("Errors are ValueErrors with the parser's message")
    for text in ["struct Child extends Missing {}", "struct S { i32 x }", "struct S {"]:
        try:
            korvane.ThriftParser().parse(text)
        except ValueError as error:
            print(f"  {text!r:40} -> {error}")


if __name__ == "__main__":
    main()
