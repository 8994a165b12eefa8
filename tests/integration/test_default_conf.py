"""The default fenlo.conf names every setting the agent reads that an operator may set."""

import os
import re

ROOT_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SOURCES = ["libfenlo/src", "lodrin/src", "src"]

# Kept by the agent itself (registration, keys, the logging configuration): never set by hand.
AGENT_KEYS = {"agent_public_id", "agent_shared_secret", "agent_key_pair", "authKeys", "keys_snapshot_index",
              "keys_revoked_intermediate_keys", "keys_certificate_blacklist", "machine_builder_public_id",
              "machine_builder_name", "registered_device_id", "config", "config_hash"}

OPERATOR_KEYS = [
    "cirrane.agentapi.entry_point", "cirrane.agentapi.keys_root_NAME", "cirrane.agentapi.application_public_id",
    "cirrane.agentapi.application_shared_secret", "cirrane.fenlo.host.device_id", "cirrane.fenlo.wan_proxy.type",
    "cirrane.fenlo.wan_proxy.host", "cirrane.fenlo.wan_proxy.port", "cirrane.fenlo.wan_proxy.authtype",
    "cirrane.fenlo.wan_proxy.username", "cirrane.fenlo.wan_proxy.password",
    "cirrane.fenlo.command_client.keepalive", "cirrane.fenlo.tcp_interface.allowed_group",
    "cirrane.fenlo.console.owner_check", "cirrane.fenlo.openvpn.allow_scripts", "cirrane.fenlo.openvpn.autoconnect",
    "cirrane.fenlo.openvpn.disabled", "cirrane.dunmere.steward.hash_salt",
    "cirrane.dunmere.steward.push_listen_address", "cirrane.dunmere.steward.push_max_connections",
    "cirrane.dunmere.steward.push_max_connections_per_address", "cirrane.dunmere.steward.push_local_reserve",
    "cirrane.dunmere.steward.persistent_storage", "cirrane.dunmere.steward.storage_flush_interval",
    "cirrane.dunmere.steward.storage_quota", "cirrane.dunmere.steward.storage_free_floor",
    "cirrane.dunmere.steward.storage_memory", "cirrane.dunmere.steward.storage_threads",
    "cirrane.fenlo.webserver.port", "cirrane.fenlo.webserver.javascript"]

# Reads of a setting: by section and key, by a section's key (a literal or a k...Key constant of the
# same file), and the storage's numbers.
FULL_READ = re.compile(r'GetValues?\(\s*"([a-z_.]+)",\s*"([A-Za-z_]+)"\s*\)')
SECTION_READ = re.compile(r'(?:GetValues?|GetKeys)\(\s*(?:"([A-Za-z_]+)"|(k[A-Za-z]+Key))\s*\)'
                          r'|ConfigIsSet\(\s*[\w.>-]+,\s*"([A-Za-z_]+)"\s*\)')
STORAGE_READ = re.compile(r'number\(\s*"([a-z_]+)"')
CONSTANT = re.compile(r'(k[A-Za-z]+Key)\s*=\s*"([A-Za-z_]+)"')


def default_conf():
    with open(os.path.join(ROOT_DIR, "src", "fenlo.conf")) as f:
        return f.read()


def conf_keys(text):
    return re.findall(r"^#([a-z_.]+[a-zA-Z_]+)=", text, re.M)


def reads():
    """(full key or None, key within its section, where) for every read of a setting in the sources."""
    found = []
    for top in SOURCES:
        for folder, _, files in os.walk(os.path.join(ROOT_DIR, top)):
            if "tests" in os.path.relpath(folder, ROOT_DIR).split(os.sep):
                continue
            for name in files:
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                where = os.path.relpath(path, ROOT_DIR)
                constants = dict(CONSTANT.findall(text))
                for section, key in FULL_READ.findall(text):
                    found.append((section + "." + key, key, where))
                for literal, constant, checked in SECTION_READ.findall(text):
                    key = literal or checked or constants.get(constant, constant)
                    found.append((None, key, where))
                if name == "processorstorage.cpp":
                    found += [(None, key, where) for key in STORAGE_READ.findall(text)]
    return found


def test_the_default_configuration_names_every_setting_the_agent_reads():
    keys = conf_keys(default_conf())
    names = {key.rsplit(".", 1)[1] for key in keys}
    found = reads()
    # A scanner that finds nothing proves nothing: the storage alone reads four.
    assert len(found) > 30, found
    for full, key, where in found:
        if key in AGENT_KEYS:
            continue
        if full is not None:
            assert full in keys, f"{full} (read in {where}) is missing from src/fenlo.conf"
        else:
            # A prefix such as keys_root_ is written as keys_root_NAME.
            assert key in names or any(name.startswith(key) for name in names), \
                f"{key} (read in {where}) is missing from src/fenlo.conf"


def test_the_default_configuration_lists_each_operator_setting_commented_out():
    text = default_conf()
    assert not re.search(r"^[^#\n]", text, re.M), "every setting stays commented out"
    keys = conf_keys(text)
    assert sorted(set(keys)) == sorted(keys), "each setting once"
    for key in OPERATOR_KEYS:
        assert key in keys, key
