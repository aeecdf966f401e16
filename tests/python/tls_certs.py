"""Certificates for the TLS tests, made once per session by the openssl
command: a CA, a server certificate for localhost and 127.0.0.1, a client
certificate, an expired server certificate, one for another host name,
and a second CA nobody trusts with a server certificate of its own."""

import ssl
import subprocess
import types


def _run(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def _key_and_request(name, subject, cwd):
    _run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", f"{name}.key",
         "-out", f"{name}.csr", "-subj", subject, cwd=cwd)


def _sign(name, ca, extensions, cwd, days="30"):
    (cwd / f"{name}.ext").write_text(extensions)
    _run("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-CAcreateserial",
         "-out", f"{name}.pem", "-days", days, "-extfile", f"{name}.ext", cwd=cwd)


def make(directory):
    for ca in ("ca", "rogue_ca"):
        _run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             f"{ca}.key", "-out", f"{ca}.pem", "-days", "30", "-subj", f"/CN=korvane test {ca}", cwd=directory)
    server_ext = "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
    for name, ca, ext, days in [
        ("server", "ca", server_ext, "30"),
        ("expired", "ca", server_ext, "-1"),
        ("other_host", "ca", "subjectAltName=DNS:other.example\nextendedKeyUsage=serverAuth\n", "30"),
        ("rogue_server", "rogue_ca", server_ext, "30"),
        ("client", "ca", "extendedKeyUsage=clientAuth\n", "30"),
    ]:
        _key_and_request(name, f"/CN={name}", directory)
        _sign(name, ca, ext, directory, days)
    paths = {p.stem + ("_key" if p.suffix == ".key" else ""): str(p) for p in directory.iterdir()
             if p.suffix in (".pem", ".key")}
    return types.SimpleNamespace(**paths)


def server_context(certs, name="server", require_client_cert=False):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(getattr(certs, name), getattr(certs, f"{name}_key"))
    if require_client_cert:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(certs.ca)
    return context


def client_context(certs, with_client_cert=False, ca="ca"):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(getattr(certs, ca))
    if with_client_cert:
        context.load_cert_chain(certs.client, certs.client_key)
    return context
