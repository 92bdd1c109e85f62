// Connection acceptance for the service.
