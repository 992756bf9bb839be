module tamber-client

go 1.19
