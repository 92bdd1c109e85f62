// DNS-SD resolution through the Avahi client library.
